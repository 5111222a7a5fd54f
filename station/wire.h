#pragma once
// The appliance's request/reply datagrams as the station reads them:
// classification of what arrives off the wire against the table of requests
// (protocol/requests.h). The protocol's codes, figures and codec are used by
// their own names (wire::...).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/codes.h"
#include "protocol/datagram.h"
#include "protocol/header.h"
#include "protocol/messages.h"
#include "protocol/requests.h"

namespace station {

// What the appliance keeps of the text replies the options set (zero byte
// included).
constexpr std::size_t DISCOVER_REPLY_CAPACITY =
    wire::request_kind(wire::discover_host).reply_capacity;
constexpr std::size_t VERSION_REPLY_CAPACITY =
    wire::request_kind(wire::get_flash_version).reply_capacity;

using wire::Bytes;

// Why a datagram is not a request the station answers.
enum class RequestFault {
    none,
    short_datagram,     // fewer than 8 bytes
    oversized,          // longer than the appliance's packet buffer
    lying_length,       // header length differs from the bytes received
    unknown_code,       // code 3 or above 10
    bad_payload_size,   // payload size wrong for the code
    unterminated_text,  // a text payload without its zero byte
};

// A well-formed request; fields beyond header and payload are filled per code.
struct Request {
    wire::Header header;
    Bytes payload;
    std::string text;         // message box question, status message text
    std::int32_t status = 0;  // status message status
    std::int32_t width = 0;   // video bars resolution asked for
    std::int32_t height = 0;
};

struct ParsedRequest {
    RequestFault fault = RequestFault::none;
    std::string detail;  // what exactly was wrong, for the log line
    Request request;
};

// The reply to a request: its command and xid, length 8 + payload.
inline Bytes build_reply(const wire::Header& request, const Bytes& payload) {
    return wire::make_datagram(request.command, request.xid, payload);
}
using wire::int_payload;   // one 32-bit little-endian integer
using wire::text_payload;  // text followed by its zero byte

// Classifies a received datagram; fault is none for a request to answer.
ParsedRequest parse_request(const std::uint8_t* data, std::size_t size);

// Short stable name of a fault, used in logs and counters.
const char* fault_name(RequestFault fault);
// Name of a request code ("CMD_GET_TIME"), or "code N" for unknown codes.
std::string command_name(std::uint16_t command);

// Whether a request's answer must never be made twice: it records what cannot
// be had again from the unit, or gives something out (a status message, a
// question and its answer, a MAC address). Such answers reach the disk before
// they leave and are kept, across restarts, for the unit's resends.
bool answered_once(std::uint16_t command);

}  // namespace station
