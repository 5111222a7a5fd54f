#pragma once
// The scripted host's network side: one UDP socket, each request answered to
// its source address at the reply port, from the address the request came in on.

#include <cstdint>
#include <cstdio>
#include <string>

#include "posix/udp_endpoint.h"
#include "posix/unique_fd.h"
#include "protocol/codes.h"
#include "script.h"

namespace peer {

struct ServeOptions {
    std::uint16_t reply_port = wire::host_port;  // the appliance's receiving port
    std::FILE* log = nullptr;  // one JSON line per request, flushed per line; may be null
};

// Answers requests on socket (opened with os::open_udp_endpoint, blocking) as
// the script says until stop_fd becomes readable. Malformed or unknown requests are logged and left
// unanswered; a failed send is reported on standard error and serving goes on. Throws
// std::runtime_error naming the call only when waiting or receiving fails.
void serve_peer(const os::UniqueFd& socket, int stop_fd, const PeerScript& script,
                const ServeOptions& options);

}  // namespace peer
