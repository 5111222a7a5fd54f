/*
 * Turns one received datagram into either a filled request or a fault with a detail text, and
 * supplies the names that describe faults and codes. parse_request settles the total size and the
 * header's length field before it copies the payload, then lets the command code decide which
 * payload shape is accepted and which fields are filled. Rejections are built by fault(), so a
 * caller looks at parsed.fault first and uses the request only when it is none. No state is kept
 * between calls.
 */
#include "wire.h"

#include "protocol/payloads.h"

namespace station {

namespace {

// Whatever was decoded before the rejection is not carried over; only kind and detail describe the
// datagram.
ParsedRequest fault(RequestFault kind, std::string detail) {
    ParsedRequest parsed;
    parsed.fault = kind;
    parsed.detail = std::move(detail);
    return parsed;
}

// The text up to the first zero byte at or after offset, if there is one.
bool take_text(const Bytes& payload, std::size_t offset, std::string& text) {
    // An offset at or past the end skips the loop and gives false. text is written only on
    // success.
    for (std::size_t i = offset; i < payload.size(); ++i) {
        if (payload[i] == 0) {
            // The zero byte itself is left out, so a zero right at offset gives an empty text and
            // still counts as found.
            text.assign(payload.begin() + static_cast<long>(offset),
                        payload.begin() + static_cast<long>(i));
            return true;
        }
    }
    return false;
}

}  // namespace

ParsedRequest parse_request(const std::uint8_t* data, std::size_t size) {
    // Must come before decode_header, which needs the full 8 bytes; with size 0, data is never
    // read.
    if (size < PKT_HDR_LEN)
        return fault(RequestFault::short_datagram, std::to_string(size) + " bytes");
    if (size > PKT_BUF_LEN)
        return fault(RequestFault::oversized, std::to_string(size) + " bytes");
    const PKT_REQ header = wire::decode_header(data);
    // The length counts header and payload together, so a bare time request carries 8. The sign is
    // tested before the cast, which would turn -8 into a huge unsigned number.
    if (header.length < 0 || static_cast<std::size_t>(header.length) != size) {
        return fault(RequestFault::lying_length, "length field " + std::to_string(header.length) +
                                                     ", " + std::to_string(size) +
                                                     " bytes received");
    }
    ParsedRequest parsed;
    Request& request = parsed.request;
    request.header = header;
    // The size check above keeps this range valid; a header-only datagram gives an empty payload.
    // The bytes are copied, so the request can outlive the receive buffer.
    request.payload.assign(data + PKT_HDR_LEN, data + size);
    const std::size_t payload_size = request.payload.size();
    auto wrong_size = [&](const char* expected) {
        return fault(RequestFault::bad_payload_size, command_name(header.command) + " with " +
                                                         std::to_string(payload_size) +
                                                         " payload bytes, expected " + expected);
    };

    switch (header.command) {
        case CMD_DISCOVER_HOST:
        case CMD_GET_TIME:
        case CMD_GET_MAC_ADDRESS:
        case CMD_GET_FLASH_VERSION:
        case CMD_GET_USB_COUNT:
            if (payload_size != 0)
                return wrong_size("none");
            break;
        case CMD_ECHO:
            break;
        case CMD_MESSAGE_BOX:
            if (!take_text(request.payload, 0, request.text))
                return fault(RequestFault::unterminated_text, "question without its zero byte");
            break;
        case CMD_POST_MESSAGE:
            // Guards the status read below. A payload of just the 4 status bytes is refused here,
            // while a status followed by 'a', 'b' passes and then fails for its missing zero byte.
            if (payload_size < wire::min_status_payload)
                return wrong_size("a status and a text");
            request.status = read_le32(request.payload.data());
            if (!take_text(request.payload, wire::status_text_offset, request.text))
                return fault(RequestFault::unterminated_text, "message without its zero byte");
            break;
        case CMD_ACTIVATE_VIDEO_BARS:
            if (payload_size != wire::video_bars_payload)
                return wrong_size("8");
            request.width = read_le32(request.payload.data());
            request.height = read_le32(request.payload.data() + wire::video_bars_height_offset);
            break;
        case CMD_DEACTIVATE_VIDEO_BARS:
            // The integer must be present, but its value is not examined; it stays in
            // request.payload.
            if (payload_size != wire::video_bars_off_payload)
                return wrong_size("4");
            break;
        default:
            return fault(RequestFault::unknown_code, command_name(header.command));
    }
    return parsed;
}

// Without a default label, a compiler that warns about unhandled enumerators can point at a newly
// added fault. The final "?" covers values outside the enumeration.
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

std::string command_name(std::uint16_t command) {
    switch (command) {
        case CMD_DISCOVER_HOST:
            return "CMD_DISCOVER_HOST";
        case CMD_GET_TIME:
            return "CMD_GET_TIME";
        case CMD_ECHO:
            return "CMD_ECHO";
        case CMD_GET_MAC_ADDRESS:
            return "CMD_GET_MAC_ADDRESS";
        case CMD_GET_FLASH_VERSION:
            return "CMD_GET_FLASH_VERSION";
        case CMD_MESSAGE_BOX:
            return "CMD_MESSAGE_BOX";
        case CMD_POST_MESSAGE:
            return "CMD_POST_MESSAGE";
        case CMD_GET_USB_COUNT:
            return "CMD_GET_USB_COUNT";
        case CMD_ACTIVATE_VIDEO_BARS:
            return "CMD_ACTIVATE_VIDEO_BARS";
        case CMD_DEACTIVATE_VIDEO_BARS:
            return "CMD_DEACTIVATE_VIDEO_BARS";
    }
    return "code " + std::to_string(command);
}

}  // namespace station
