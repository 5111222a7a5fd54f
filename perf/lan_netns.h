#pragma once
// Running a piece of the benchmark inside one of the test bed's network
// namespaces: on a thread of its own that entered it, so the rest of the
// process (and everything it sends) stays where it was.

#include <functional>
#include <string>

namespace lan {

// Runs work on a new thread that entered network namespace ns, and waits for
// it. Returns "" when it ran, else the error of entering the namespace.
std::string run_in_netns(const std::string& ns, const std::function<void()>& work);

}  // namespace lan
