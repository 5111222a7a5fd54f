#pragma once
// For the peer's tests: an appliance stand-in on 127.0.0.1 that sends requests
// to the peer and receives its replies. Loopback only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "posix/unique_fd.h"

namespace peer {

struct LoopbackClient {
    os::UniqueFd socket_fd;  // bound to 127.0.0.1 on a free port
    std::uint16_t port = 0;
};

struct ReceivedDatagram {
    std::vector<std::uint8_t> bytes;
    std::string from;  // "address:port"
};

// A client bound to a free port on 127.0.0.1; throws naming the call that failed.
LoopbackClient open_loopback_client();

// Sends bytes to 127.0.0.1:port; throws naming the call that failed.
void send_to_loopback(const LoopbackClient& client, std::uint16_t port,
                      const std::vector<std::uint8_t>& bytes);

// The next datagram, or nothing when none came within wait_ms (a guard against
// hanging, not a measurement).
std::optional<ReceivedDatagram> receive_datagram(const LoopbackClient& client, int wait_ms = 10000);

}  // namespace peer
