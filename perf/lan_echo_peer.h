#pragma once
// The raw echo socket: one UDP socket bound to port 8000 in the station
// namespace that sends every request straight back, as the host's reply (to the
// sender's address, port 8000), with nothing else done. The host's side of the
// baselines the appliance's LAN test is measured against.

#include <atomic>
#include <string>
#include <thread>

#include "system/unique_fd.h"

namespace lan {

// A running echo socket; stopped and closed when it goes away.
struct EchoPeer {
    UniqueFd socket;
    std::thread loop;
    std::atomic<bool> stop{false};
    std::atomic<long> echoes{0};     // CMD_ECHO requests answered
    std::atomic<long> others{0};     // other requests answered (status messages)
    std::atomic<long> malformed{0};  // dropped: short, or a length that is not the bytes
    std::string error;               // why the loop ended early, set before it ends

    EchoPeer() = default;
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;
    ~EchoPeer();
};

// Opens the socket in namespace ns (bound to 0.0.0.0:8000) and starts
// answering on a thread of its own. Returns "" or the call that failed.
std::string start_echo_peer(EchoPeer& peer, const std::string& ns);

// Stops the loop and closes the socket; safe to call twice.
void stop_echo_peer(EchoPeer& peer);

}  // namespace lan
