#include "wire.h"

namespace station {

std::int32_t read_le32(const std::uint8_t* p) {
    std::uint32_t value = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                          static_cast<std::uint32_t>(p[2]) << 16 |
                          static_cast<std::uint32_t>(p[3]) << 24;
    return static_cast<std::int32_t>(value);
}

std::uint16_t read_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

void append_le32(Bytes& out, std::int32_t value) {
    auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(bits >> shift));
}

void append_le16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

Bytes build_datagram(std::uint16_t command, std::uint16_t xid, const Bytes& payload) {
    Bytes out;
    out.reserve(PKT_HDR_LEN + payload.size());
    append_le16(out, command);
    append_le16(out, xid);
    append_le32(out, static_cast<std::int32_t>(PKT_HDR_LEN + payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes build_reply(const PKT_REQ& request, const Bytes& payload) {
    return build_datagram(request.command, request.xid, payload);
}

Bytes text_payload(const std::string& text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

Bytes int_payload(std::int32_t value) {
    Bytes out;
    append_le32(out, value);
    return out;
}

namespace {

ParsedRequest fault(RequestFault kind, std::string detail) {
    ParsedRequest parsed;
    parsed.fault = kind;
    parsed.detail = std::move(detail);
    return parsed;
}

// The text up to the first zero byte at or after offset, if there is one.
bool take_text(const Bytes& payload, std::size_t offset, std::string& text) {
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

ParsedRequest parse_request(const std::uint8_t* data, std::size_t size) {
    if (size < PKT_HDR_LEN)
        return fault(RequestFault::short_datagram, std::to_string(size) + " bytes");
    if (size > PKT_BUF_LEN)
        return fault(RequestFault::oversized, std::to_string(size) + " bytes");
    PKT_REQ header{read_le16(data), read_le16(data + 2), read_le32(data + 4)};
    if (header.length < 0 || static_cast<std::size_t>(header.length) != size) {
        return fault(RequestFault::lying_length, "length field " + std::to_string(header.length) +
                                                     ", " + std::to_string(size) +
                                                     " bytes received");
    }
    ParsedRequest parsed;
    Request& request = parsed.request;
    request.header = header;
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
            if (payload_size < 5)
                return wrong_size("a status and a text");
            request.status = read_le32(request.payload.data());
            if (!take_text(request.payload, 4, request.text))
                return fault(RequestFault::unterminated_text, "message without its zero byte");
            break;
        case CMD_ACTIVATE_VIDEO_BARS:
            if (payload_size != 8)
                return wrong_size("8");
            request.width = read_le32(request.payload.data());
            request.height = read_le32(request.payload.data() + 4);
            break;
        case CMD_DEACTIVATE_VIDEO_BARS:
            if (payload_size != 4)
                return wrong_size("4");
            break;
        default:
            return fault(RequestFault::unknown_code, command_name(header.command));
    }
    return parsed;
}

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
