#pragma once
// One JSON line per request the scripted host receives, so that tests can see
// exactly what the appliance sent.

#include <cstddef>
#include <cstdint>
#include <string>

namespace peer {

// Where a request came from and went to, and what the host did with it.
struct RequestEvent {
    std::string from;  // source "address:port"
    std::string to;    // destination address of the datagram (255.255.255.255 for a broadcast)
    bool duplicate = false;  // same source, xid and bytes as an earlier request
    bool replied = false;    // a reply was sent
};

// The log line (no line feed) for one datagram: from, to, size, bytes (the
// whole datagram in hexadecimal), duplicate, replied; command, xid and length
// when it holds a header; malformed when it
// is not a well-formed request; status for code 7; text for codes 6 and 7.
std::string format_request_log(const RequestEvent& event, const std::uint8_t* datagram,
                               std::size_t size);

}  // namespace peer
