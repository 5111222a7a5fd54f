#pragma once
// The scripted host's network side: one UDP socket, each request answered to
// its source address at the reply port, from the address the request came in on.

#include <cstdint>
#include <cstdio>
#include <string>

#include "posix/unique_fd.h"
#include "script.h"

namespace peer {

struct ServeOptions {
    std::uint16_t reply_port = 8000;  // the appliance's receiving port
    std::FILE* log = nullptr;         // one JSON line per request, flushed per line; may be null
};

// A UDP socket bound to address:port (port 0 picks a free one) that reports
// each datagram's receiving interface. Throws std::runtime_error naming the
// call that failed.
os::UniqueFd open_peer_socket(const std::string& address, std::uint16_t port);

// The local port a socket is bound to; throws std::runtime_error on failure.
std::uint16_t bound_port(int socket_fd);

// Answers requests on socket_fd as the script says until stop_fd becomes
// readable. Malformed or unknown requests are logged and left unanswered; a
// failed send is reported on standard error and serving goes on. Throws
// std::runtime_error naming the call only when waiting or receiving fails.
void serve_peer(int socket_fd, int stop_fd, const PeerScript& script, const ServeOptions& options);

}  // namespace peer
