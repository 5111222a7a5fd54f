/*
 * Answers one request datagram as the script says. build_reply checks the datagram's form, chooses
 * a payload by command code and wraps it under the request's own command and xid. The payload
 * helpers return nullopt for silence, which is not the same as an empty vector: that still
 * produces a reply, made of a header alone. Message box answers are the one place where PeerState
 * changes, so a repeated call for the same question moves on to the next answer.
 */
#include "reply.h"

#include "protocol/codes.h"
#include "protocol/datagram.h"

namespace peer {
namespace {

using wire::int_payload;
using wire::text_payload;

// automatic_text stands in when the script leaves the answer automatic.
std::optional<std::vector<std::uint8_t>> text_reply_payload(const TextReply& reply,
                                                            const std::string& automatic_text) {
    // An automatic or scripted text that is empty still gives one zero byte, the same payload as
    // zero_byte, while no_payload gives none at all.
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

// The payload is taken by value, so the damage below is done to a copy and the caller's datagram
// stays as received.
std::optional<std::vector<std::uint8_t>> echo_payload(EchoMode mode,
                                                      std::vector<std::uint8_t> request_payload) {
    switch (mode) {
        case EchoMode::correct:
            return request_payload;
        case EchoMode::damage_first:
            // An empty payload has no first byte to change and is echoed as it is. XOR with 0xFF
            // flips all eight bits, so the byte is certain to differ: 0x41 becomes 0xBE.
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
    // With an empty list, size() - 1 below would wrap round to a huge index.
    if (script.message_box.empty())
        return std::nullopt;
    std::size_t index = state.message_boxes_answered;
    // Past the end the last answer repeats: with 7, 6, 9 the fourth question has index 3, which is
    // brought back to 2 and gives 9.
    if (index >= script.message_box.size())
        index = script.message_box.size() - 1;
    // Counted before the answer is looked at, so a silent entry is used up like the others and the
    // next question gets the entry after it.
    ++state.message_boxes_answered;
    const std::optional<std::int32_t>& answer = script.message_box[index];
    if (!answer)
        return std::nullopt;
    return int_payload(*answer);
}

}  // namespace

bool is_well_formed_request(const std::uint8_t* datagram, std::size_t size) {
    const auto header = wire::read_header(datagram, size);
    // The signed comparison comes first, so a negative length is refused before the cast could
    // turn it into a large unsigned number.
    return header && header->length >= static_cast<std::int32_t>(wire::header_size) &&
           static_cast<std::size_t>(header->length) == size;
}

std::optional<std::vector<std::uint8_t>> build_reply(const PeerScript& script, PeerState& state,
                                                     const ReplyContext& context,
                                                     const std::uint8_t* datagram,
                                                     std::size_t size) {
    if (!is_well_formed_request(datagram, size))
        return std::nullopt;
    const wire::Header header = *wire::read_header(datagram, size);
    // The check above guarantees at least a header's worth of bytes, so this range cannot run
    // backwards. It is empty for a bare header.
    std::vector<std::uint8_t> request_payload(datagram + wire::header_size, datagram + size);

    std::optional<std::vector<std::uint8_t>> payload;
    switch (header.command) {
        case wire::discover_host:
            payload = text_reply_payload(script.discover, context.local_address);
            break;
        case wire::get_time:
            payload = text_reply_payload(script.time, context.current_time);
            break;
        case wire::echo:
            payload = echo_payload(script.echo, std::move(request_payload));
            break;
        case wire::get_mac_address:
            payload = text_reply_payload(script.mac, "");
            break;
        case wire::get_flash_version:
            payload = text_reply_payload(script.version, "");
            break;
        case wire::message_box:
            payload = next_message_box_answer(script, state);
            break;
        case wire::post_message:
            if (!script.post_silent)
                payload = int_payload(0);
            break;
        case wire::get_usb_count:
            payload = int_payload(script.usb);
            break;
        case wire::activate_video_bars:
            payload = int_payload(script.bars);
            break;
        case wire::deactivate_video_bars:
            payload = int_payload(script.deactivate);
            break;
        default:
            break;
    }
    if (!payload)
        return std::nullopt;
    return wire::make_datagram(header.command, header.xid, *payload);
}

std::string format_host_time(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M.%S", &parts);
    return text;
}

}  // namespace peer
