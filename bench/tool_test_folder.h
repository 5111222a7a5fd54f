#pragma once
// A folder of its own for a stand-in tool's unit test: state (with a
// scenario), web area, /tmp, /var/run and the screen file's folder, removed
// afterwards.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stand_in_tools.h"
#include "temp_folder.h"

namespace bench {

struct ToolTestFolder {
    testkit::TempFolder folder{"ftbench-unit"};
    std::filesystem::path root{folder.path};
    ToolPaths paths;

    ToolTestFolder();

    // Writes the scenario text (every key, as the bench does) to the state.
    void use_scenario(const std::string& text) const;
    // The recorded calls, one JSON object each.
    std::vector<nlohmann::json> calls() const;
};

}  // namespace bench
