#pragma once
// The appliance's request/reply datagrams as the station reads them:
// classification of what arrives off the wire against the table of requests
// (protocol/requests.h), and the station's names for the protocol's figures.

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

// The station's names for the protocol's figures (protocol/).
constexpr std::size_t PKT_HDR_LEN = wire::header_size;
// The appliance's packet buffer: nothing longer can be a request, and no reply
// may be longer either.
constexpr std::size_t PKT_BUF_LEN = wire::packet_capacity;

constexpr std::uint16_t CMD_DISCOVER_HOST = wire::discover_host;
constexpr std::uint16_t CMD_GET_TIME = wire::get_time;
constexpr std::uint16_t CMD_ECHO = wire::echo;
constexpr std::uint16_t CMD_GET_MAC_ADDRESS = wire::get_mac_address;
constexpr std::uint16_t CMD_GET_FLASH_VERSION = wire::get_flash_version;
constexpr std::uint16_t CMD_MESSAGE_BOX = wire::message_box;
constexpr std::uint16_t CMD_POST_MESSAGE = wire::post_message;
constexpr std::uint16_t CMD_GET_USB_COUNT = wire::get_usb_count;
constexpr std::uint16_t CMD_ACTIVATE_VIDEO_BARS = wire::activate_video_bars;
constexpr std::uint16_t CMD_DEACTIVATE_VIDEO_BARS = wire::deactivate_video_bars;

constexpr std::int32_t MSG_INFO = wire::message_info;
constexpr std::int32_t MSG_TITLE = wire::message_title;
constexpr std::int32_t MSG_END = wire::message_end;
constexpr std::int32_t MSG_FAILURE = wire::message_failure;

constexpr std::int32_t ANSWER_YES = wire::answer_yes;
constexpr std::int32_t ANSWER_NO = wire::answer_no;

// What the appliance keeps of the text replies the options set (zero byte
// included).
constexpr std::size_t DISCOVER_REPLY_CAPACITY =
    wire::request_kind(wire::discover_host).reply_capacity;
constexpr std::size_t VERSION_REPLY_CAPACITY =
    wire::request_kind(wire::get_flash_version).reply_capacity;

using Bytes = wire::Bytes;

// A request's or reply's header.
using PKT_REQ = wire::Header;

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
    PKT_REQ header;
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

// Reads a 32-bit little-endian integer at p.
inline std::int32_t read_le32(const std::uint8_t* p) {
    return wire::get_int32_le(p);
}
// Reads a 16-bit little-endian integer at p.
inline std::uint16_t read_le16(const std::uint8_t* p) {
    return wire::get_uint16_le(p);
}
// Appends a 32-bit little-endian integer.
inline void append_le32(Bytes& out, std::int32_t value) {
    wire::append_int32_le(out, value);
}
// Appends a 16-bit little-endian integer.
inline void append_le16(Bytes& out, std::uint16_t value) {
    wire::append_uint16_le(out, value);
}

// Builds a header-plus-payload datagram (requests in tests, replies here).
inline Bytes build_datagram(std::uint16_t command, std::uint16_t xid, const Bytes& payload) {
    return wire::make_datagram(command, xid, payload);
}
// The reply to a request: its command and xid, length 8 + payload.
inline Bytes build_reply(const PKT_REQ& request, const Bytes& payload) {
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

}  // namespace station
