/*
 * Turns a received datagram into a Request, or into a fault with a text that says what was wrong.
 * parse_request checks from the outside in: size, length field, command, and then the payload by
 * the rule that wire::find_request gives for the command. The functions share no state; fault_name
 * and command_name supply the words for messages.
 */
#include "wire.h"

#include "protocol/payloads.h"
#include "protocol/requests.h"

namespace station {

namespace {

ParsedRequest fault(RequestFault kind, std::string detail) {
    ParsedRequest parsed;
    parsed.fault = kind;
    parsed.detail = std::move(detail);
    return parsed;
}

// The text up to the first zero byte at or after offset, if there is one.
bool take_text(const Bytes& payload, std::size_t offset, std::string& text) {
    // An offset at or past the end gives false and leaves text alone. Bytes after the zero are
    // ignored: 'a', 'b', 0, 'c' from offset 0 gives "ab".
    for (std::size_t i = offset; i < payload.size(); ++i) {
        if (payload[i] == 0) {
            text.assign(payload.begin() + static_cast<long>(offset),
                        payload.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

}  // namespace

// Stops at the first fault and returns a fresh result from fault(), so a half-filled request does
// not come back with it. The payload is copied, so data is needed only during the call.
ParsedRequest parse_request(const std::uint8_t* data, std::size_t size) {
    // Has to come before decode_header, which is given no size and relies on a whole header being
    // there.
    if (size < wire::header_size)
        return fault(RequestFault::short_datagram, std::to_string(size) + " bytes");
    if (size > wire::packet_capacity)
        return fault(RequestFault::oversized, std::to_string(size) + " bytes");
    const wire::Header header = wire::decode_header(data);
    // The length field counts header and payload together and must equal the received size. The
    // sign is checked first, because the cast would turn -1 into a huge number.
    if (header.length < 0 || static_cast<std::size_t>(header.length) != size) {
        return fault(RequestFault::lying_length, "length field " + std::to_string(header.length) +
                                                     ", " + std::to_string(size) +
                                                     " bytes received");
    }
    ParsedRequest parsed;
    Request& request = parsed.request;
    request.header = header;
    request.payload.assign(data + wire::header_size, data + size);
    const std::size_t payload_size = request.payload.size();
    auto wrong_size = [&](const std::string& expected) {
        return fault(RequestFault::bad_payload_size, command_name(header.command) + " with " +
                                                         std::to_string(payload_size) +
                                                         " payload bytes, expected " + expected);
    };

    const wire::RequestKind* kind = wire::find_request(header.command);
    if (kind == nullptr)
        return fault(RequestFault::unknown_code, command_name(header.command));
    // Defined after the null check, since it reads kind->text_role.
    auto without_zero_byte = [&] {
        return fault(RequestFault::unterminated_text,
                     std::string(kind->text_role) + " without its zero byte");
    };
    switch (kind->payload) {
        case wire::PayloadRule::none:
            if (payload_size != 0)
                return wrong_size("none");
            break;
        case wire::PayloadRule::any:
            break;
        case wire::PayloadRule::text:
            if (!take_text(request.payload, 0, request.text))
                return without_zero_byte();
            break;
        case wire::PayloadRule::int32:
            // Only the size is checked; the value stays in request.payload and is not decoded
            // here.
            if (payload_size != wire::int32_payload)
                return wrong_size(std::to_string(wire::int32_payload));
            break;
        case wire::PayloadRule::status_message:
            // Has to precede the read below: get_int32_le gets a bare pointer and cannot know
            // where the payload ends.
            if (payload_size < wire::min_status_payload)
                return wrong_size("a status and a text");
            request.status = wire::get_int32_le(request.payload.data());
            if (!take_text(request.payload, wire::status_text_offset, request.text))
                return without_zero_byte();
            break;
        case wire::PayloadRule::video_bars:
            // The exact size is settled first, so width and height are both read from a payload of
            // the expected layout.
            if (payload_size != wire::video_bars_payload)
                return wrong_size(std::to_string(wire::video_bars_payload));
            request.width = wire::get_int32_le(request.payload.data());
            request.height =
                wire::get_int32_le(request.payload.data() + wire::video_bars_height_offset);
            break;
    }
    return parsed;
}

// The switch has no default, so a compiler can warn when a new fault lacks a name; "?" is left for
// a value outside the enum.
const char* fault_name(RequestFault fault) {
    switch (fault) {
        case RequestFault::none:
            return "none";
        case RequestFault::short_datagram:
            return "short";
        case RequestFault::oversized:
            return "oversized";
        case RequestFault::lying_length:
            return "lying-length";
        case RequestFault::unknown_code:
            return "unknown-code";
        case RequestFault::bad_payload_size:
            return "bad-payload-size";
        case RequestFault::unterminated_text:
            return "unterminated-text";
    }
    return "?";
}

// Has to work for codes without an entry too, because parse_request uses it to report
// unknown_code: an unlisted 999 gives "code 999".
std::string command_name(std::uint16_t command) {
    const wire::RequestKind* kind = wire::find_request(command);
    return kind != nullptr ? kind->name : "code " + std::to_string(command);
}

bool answered_once(std::uint16_t command) {
    return command == wire::post_message || command == wire::message_box ||
           command == wire::get_mac_address;
}

}  // namespace station
