#include "reply.h"

#include "wire.h"

namespace peer {
namespace {

std::vector<std::uint8_t> text_payload(const std::string& text) {
    std::vector<std::uint8_t> payload(text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

std::vector<std::uint8_t> int_payload(std::int32_t value) {
    std::vector<std::uint8_t> payload;
    append_int32(value, payload);
    return payload;
}

// automatic_text stands in when the script leaves the answer automatic.
std::optional<std::vector<std::uint8_t>> text_reply_payload(const TextReply& reply,
                                                            const std::string& automatic_text) {
    switch (reply.kind) {
        case TextReplyKind::automatic:
            return text_payload(automatic_text);
        case TextReplyKind::text:
            return text_payload(reply.text);
        case TextReplyKind::zero_byte:
            return std::vector<std::uint8_t>{0};
        case TextReplyKind::no_payload:
            return std::vector<std::uint8_t>{};
        case TextReplyKind::silent:
            break;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> echo_payload(EchoMode mode,
                                                      std::vector<std::uint8_t> request_payload) {
    switch (mode) {
        case EchoMode::correct:
            return request_payload;
        case EchoMode::damage_first:
            if (!request_payload.empty())
                request_payload[0] = static_cast<std::uint8_t>(request_payload[0] ^ 0xFF);
            return request_payload;
        case EchoMode::empty:
            return std::vector<std::uint8_t>{};
        case EchoMode::silent:
            break;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> next_message_box_answer(const PeerScript& script,
                                                                 PeerState& state) {
    if (script.message_box.empty())
        return std::nullopt;
    std::size_t index = state.message_boxes_answered;
    if (index >= script.message_box.size())
        index = script.message_box.size() - 1;
    ++state.message_boxes_answered;
    const std::optional<std::int32_t>& answer = script.message_box[index];
    if (!answer)
        return std::nullopt;
    return int_payload(*answer);
}

}  // namespace

bool is_well_formed_request(const std::uint8_t* datagram, std::size_t size) {
    const auto header = decode_header(datagram, size);
    return header && header->length >= static_cast<std::int32_t>(kHeaderSize) &&
           static_cast<std::size_t>(header->length) == size;
}

std::optional<std::vector<std::uint8_t>> build_reply(const PeerScript& script, PeerState& state,
                                                     const ReplyContext& context,
                                                     const std::uint8_t* datagram,
                                                     std::size_t size) {
    if (!is_well_formed_request(datagram, size))
        return std::nullopt;
    const PacketHeader header = *decode_header(datagram, size);
    std::vector<std::uint8_t> request_payload(datagram + kHeaderSize, datagram + size);

    std::optional<std::vector<std::uint8_t>> payload;
    switch (header.command) {
        case kDiscoverHost:
            payload = text_reply_payload(script.discover, context.local_address);
            break;
        case kGetTime:
            payload = text_reply_payload(script.time, context.current_time);
            break;
        case kEcho:
            payload = echo_payload(script.echo, std::move(request_payload));
            break;
        case kGetMacAddress:
            payload = text_reply_payload(script.mac, "");
            break;
        case kGetFlashVersion:
            payload = text_reply_payload(script.version, "");
            break;
        case kMessageBox:
            payload = next_message_box_answer(script, state);
            break;
        case kPostMessage:
            if (!script.post_silent)
                payload = int_payload(0);
            break;
        case kGetUsbCount:
            payload = int_payload(script.usb);
            break;
        case kActivateVideoBars:
            payload = int_payload(script.bars);
            break;
        case kDeactivateVideoBars:
            payload = int_payload(script.deactivate);
            break;
        default:
            break;
    }
    if (!payload)
        return std::nullopt;
    return make_datagram(header.command, header.xid, *payload);
}

std::string format_host_time(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M.%S", &parts);
    return text;
}

}  // namespace peer
