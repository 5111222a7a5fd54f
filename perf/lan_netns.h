#pragma once
// Running a piece of the benchmark inside one of the test bed's network
// namespaces: on a thread of its own that entered it, so the rest of the
// process (and everything it sends) stays where it was.

#include <functional>
#include <string>

#include "lan_placement.h"

namespace lan {

// Runs work on a new thread that entered network namespace ns and was placed
// on cpu (lan_placement.h; kAnyCpu leaves it to the scheduler), and waits for
// it. Returns "" when it ran, else the error of entering the namespace or of
// the placement.
std::string run_in_netns(const std::string& ns, const std::function<void()>& work,
                         int cpu = kAnyCpu);

}  // namespace lan
