#pragma once
// The appliance's request/reply datagrams: the 8-byte little-endian header,
// the request codes, and classification of what arrives off the wire.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace station {

constexpr std::size_t PKT_HDR_LEN = 8;
// The appliance's packet buffer: nothing longer can be a request, and no reply
// may be longer either.
constexpr std::size_t PKT_BUF_LEN = 1500;

constexpr std::uint16_t CMD_DISCOVER_HOST = 0;
constexpr std::uint16_t CMD_GET_TIME = 1;
constexpr std::uint16_t CMD_ECHO = 2;
constexpr std::uint16_t CMD_GET_MAC_ADDRESS = 4;
constexpr std::uint16_t CMD_GET_FLASH_VERSION = 5;
constexpr std::uint16_t CMD_MESSAGE_BOX = 6;
constexpr std::uint16_t CMD_POST_MESSAGE = 7;
constexpr std::uint16_t CMD_GET_USB_COUNT = 8;
constexpr std::uint16_t CMD_ACTIVATE_VIDEO_BARS = 9;
constexpr std::uint16_t CMD_DEACTIVATE_VIDEO_BARS = 10;

constexpr std::int32_t MSG_INFO = 0;
constexpr std::int32_t MSG_TITLE = 1;
constexpr std::int32_t MSG_END = 2;
constexpr std::int32_t MSG_FAILURE = 4;

constexpr std::int32_t ANSWER_YES = 6;
constexpr std::int32_t ANSWER_NO = 7;

// Reply capacities of the appliance for the text replies (zero byte included).
constexpr std::size_t DISCOVER_REPLY_CAPACITY = 32;
constexpr std::size_t TIME_REPLY_CAPACITY = 32;
constexpr std::size_t MAC_REPLY_CAPACITY = 64;
constexpr std::size_t VERSION_REPLY_CAPACITY = 64;

using Bytes = std::vector<std::uint8_t>;

struct PKT_REQ {
    std::uint16_t command = 0;
    std::uint16_t xid = 0;
    std::int32_t length = 0;
};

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
std::int32_t read_le32(const std::uint8_t* p);
// Reads a 16-bit little-endian integer at p.
std::uint16_t read_le16(const std::uint8_t* p);
// Appends a 32-bit little-endian integer.
void append_le32(Bytes& out, std::int32_t value);
// Appends a 16-bit little-endian integer.
void append_le16(Bytes& out, std::uint16_t value);

// Builds a header-plus-payload datagram (requests in tests, replies here).
Bytes build_datagram(std::uint16_t command, std::uint16_t xid, const Bytes& payload);
// The reply to a request: its command and xid, length 8 + payload.
Bytes build_reply(const PKT_REQ& request, const Bytes& payload);
// Text followed by its zero byte.
Bytes text_payload(const std::string& text);
// One 32-bit little-endian integer.
Bytes int_payload(std::int32_t value);

// Classifies a received datagram; fault is none for a request to answer.
ParsedRequest parse_request(const std::uint8_t* data, std::size_t size);

// Short stable name of a fault, used in logs and counters.
const char* fault_name(RequestFault fault);
// Name of a request code ("CMD_GET_TIME"), or "code N" for unknown codes.
std::string command_name(std::uint16_t command);

}  // namespace station
