#include "request_log.h"

#include <nlohmann/json.hpp>

#include "protocol/codes.h"
#include "protocol/datagram.h"
#include "reply.h"

namespace peer {
namespace {

// The text up to its zero byte, or to the end when it has none.
std::string text_at(const std::uint8_t* bytes, std::size_t size) {
    std::size_t length = 0;
    while (length < size && bytes[length] != 0)
        ++length;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Every byte as two lower-case hexadecimal digits.
std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xf];
    }
    return text;
}

}  // namespace

std::string format_request_log(const RequestEvent& event, const std::uint8_t* datagram,
                               std::size_t size) {
    nlohmann::ordered_json line;
    line["from"] = event.from;
    line["to"] = event.to;
    const auto header = wire::read_header(datagram, size);
    if (header) {
        line["command"] = header->command;
        line["xid"] = header->xid;
        line["length"] = header->length;
    }
    line["size"] = size;
    line["bytes"] = hex_of(datagram, size);
    line["duplicate"] = event.duplicate;
    line["replied"] = event.replied;
    if (!is_well_formed_request(datagram, size)) {
        line["malformed"] = true;
    } else if (header->command == wire::message_box) {
        line["text"] = text_at(datagram + wire::header_size, size - wire::header_size);
    } else if (header->command == wire::post_message && size >= wire::header_size + 4) {
        line["status"] = wire::get_int32_le(datagram + wire::header_size);
        line["text"] = text_at(datagram + wire::header_size + 4, size - wire::header_size - 4);
    }
    // Bytes that are not UTF-8 are shown as U+FFFD rather than refused.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace peer
