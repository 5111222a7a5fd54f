#pragma once
// The stand-in cp: the system's cp does the copy, then, when the scenario
// asks, one numbered copy on the flash comes out damaged (one byte changed in
// a given 1024-byte block) or one byte short.

#include <string>
#include <vector>

#include "scenario.h"
#include "stand_in_tools.h"

namespace bench {

// The byte of a damaged copy that is changed: the middle of its block.
long long damaged_byte_offset(const FlashDamage& damage);

// Runs the system's cp (paths.system_cp) with argv, no shell, and waits for
// it; then applies the scenario's fault to the destination when its name is
// fileN with N the numbered copy. Returns cp's status; the fault applied is
// in details (damaged_offset, shortened_to).
ToolOutcome run_flash_copy(const Scenario& scenario, const std::vector<std::string>& argv,
                           const ToolPaths& paths);

}  // namespace bench
