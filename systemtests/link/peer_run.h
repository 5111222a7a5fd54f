#pragma once
// Runs a piece of the appliance program against the bench's scripted peer on a
// test bed of its own: the peer in the station namespace, the piece in a child
// process in the appliance namespace with a private /tmp (and /var/run), its
// standard output captured. Needs root. The link waits as the test program
// was built: the link tests link the short waits (testkit/short_link_waits.cpp).

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace peer_run {

// One status message the peer received.
struct Posted {
    int status;
    std::string text;
    bool operator==(const Posted& other) const {
        return status == other.status && text == other.text;
    }
};

// What one run came to.
struct Outcome {
    std::string error;                     // empty when the run itself worked
    int result = 0;                        // what the piece returned
    std::string output;                    // its standard output
    std::vector<nlohmann::json> requests;  // the peer's log, first copies only
    std::vector<Posted> posted;            // status messages, in order
    std::vector<std::string> questions;    // message box texts, in order

    // The requests with this command code.
    std::vector<nlohmann::json> with_command(int command) const;
};

// Prepares the child before the piece runs (inside its namespaces, /tmp
// already private): makes files, changes PATH...
using Setup = std::function<void()>;

// Runs piece in the appliance against a peer answering by script_text (peer
// script lines). Waits at most time_limit_s for the piece.
Outcome run(const std::string& script_text, const std::function<int()>& piece,
            const Setup& setup = nullptr, int time_limit_s = 120);

// Writes text to path (in the child), making it executable when asked.
void write_file(const std::string& path, const std::string& text, bool executable = false);

// Reason to skip when not root, empty otherwise.
std::string skip_reason();

}  // namespace peer_run
