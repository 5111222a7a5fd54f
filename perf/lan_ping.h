#pragma once
// The appliance's half of the raw ping-pong: echo requests of every size from 0
// to ECHO_MAX_SIZE - 1, in the appliance's datagram layout, each sent to the
// host's port 8000 and its reply awaited and compared before the next.

#include <string>

namespace lan {

// How the appliance side holds its sockets.
enum class SocketUse {
    kept_open,  // one socket bound to port 8000 for every exchange
    // The appliance's link's sockets, made per exchange in its order: a sending
    // socket (no options), a receiving one bound to port 8000, the send, the
    // wait and the reply, then the receiving socket closed and the sending one.
    per_exchange,
};

// What one pass over the sizes came to.
struct PingResult {
    std::string error;  // empty when every reply came back whole
    double seconds = 0;
    double cpu_seconds = 0;  // the calling thread's CPU time meanwhile
    int exchanges = 0;       // exchanges completed
    int resends = 0;         // requests sent again for want of a reply in time
};

// Runs one pass from the calling thread (which must be in the appliance's
// namespace) against host_address:8000. Each reply is awaited as the appliance
// does, poll then recvfrom, at most wait_ms, and the request sent again when
// none came (at most MAX_SENDS sends); still none is an error.
PingResult ping_pong(SocketUse use, const std::string& host_address, int wait_ms = 1000);

}  // namespace lan
