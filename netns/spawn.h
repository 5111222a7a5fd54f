#pragma once
// Starting the bench's long-running children (the sandbox, the host): in a
// chosen network namespace, optionally in a private mount namespace with one
// read-only overlay, with chosen descriptors and environment.

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace netns {

struct SpawnRequest {
    std::vector<std::string> argv;  // argv[0] looked up on PATH unless it has a /
    std::vector<std::string> env;   // empty: the caller's environment
    std::string netns;              // network namespace name; empty: the caller's
    // Descriptors of the child: (caller's descriptor, number in the child).
    // Standard input is /dev/null unless mapped.
    std::vector<std::pair<int, int>> fds;
    // With overlay_target set: a private mount namespace in which a read-only
    // overlay with lowerdir=overlay_lower is mounted at overlay_target.
    std::string overlay_lower;
    std::string overlay_target;
};

// Starts the child in its own process group, killed when the calling thread
// ends (PR_SET_PDEATHSIG). Returns its pid; throws std::runtime_error naming
// the call that failed (in the child too: exec failures are reported here).
pid_t spawn(const SpawnRequest& request);

// Full path of program found on PATH, or empty.
std::string find_on_path(const std::string& program);

}  // namespace netns
