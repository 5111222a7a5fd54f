/*
 * Turns one request datagram into the scripted reply, working only on the bytes and values passed
 * in. build_reply rejects malformed input, finds the command's row in kAnswers and calls its
 * function with an Asked bundle; the payload that comes back is wrapped under the request's own
 * command and xid. Throughout, an empty optional means silence, while an empty vector means a
 * reply of header only. What changes between calls is the caller's PeerState, which message box
 * answers advance.
 */
#include "reply.h"

#include <iterator>

#include "protocol/codes.h"
#include "protocol/datagram.h"
#include "protocol/requests.h"

namespace peer {
namespace {

using wire::int_payload;
using wire::text_payload;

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
            // Flipping all eight bits guarantees a changed byte: 0x00 becomes 0xFF, 0x5A becomes
            // 0xA5. An empty payload has no first byte to index and is echoed as it is.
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
    // Must come before the clamp below: with no entries, size() - 1 would wrap to a huge index.
    if (script.message_box.empty())
        return std::nullopt;
    // Clamps a running count to the last entry. With three answers, counts 0, 1, 2, 3, 4 pick
    // entries 0, 1, 2, 2, 2.
    std::size_t index = state.message_boxes_answered;
    if (index >= script.message_box.size())
        index = script.message_box.size() - 1;
    // Silent entries are counted too, so a script of silent, 6 leaves the first question open and
    // answers the second with 6.
    ++state.message_boxes_answered;
    const std::optional<std::int32_t>& answer = script.message_box[index];
    if (!answer)
        return std::nullopt;
    return int_payload(*answer);
}

// What one request asks of the script.
struct Asked {
    const PeerScript& script;
    PeerState& state;
    const ReplyContext& context;
    std::vector<std::uint8_t> payload;  // the request's
};

using Payload = std::optional<std::vector<std::uint8_t>>;  // nothing: silent

// The script's answer to each request of the protocol's table.
struct ScriptedAnswer {
    std::uint16_t code;
    // A plain function pointer, which lambdas without captures convert to; that lets the table be
    // constexpr and be checked at compile time.
    Payload (*answer)(Asked& asked);
};

constexpr ScriptedAnswer kAnswers[] = {
    {wire::discover_host,
     [](Asked& a) { return text_reply_payload(a.script.discover, a.context.local_address); }},
    {wire::get_time,
     [](Asked& a) { return text_reply_payload(a.script.time, a.context.current_time); }},
    {wire::echo, [](Asked& a) { return echo_payload(a.script.echo, std::move(a.payload)); }},
    {wire::get_mac_address, [](Asked& a) { return text_reply_payload(a.script.mac, ""); }},
    {wire::get_flash_version, [](Asked& a) { return text_reply_payload(a.script.version, ""); }},
    {wire::message_box, [](Asked& a) { return next_message_box_answer(a.script, a.state); }},
    {wire::post_message,
     [](Asked& a) -> Payload {
         if (a.script.post_silent)
             return std::nullopt;
         return int_payload(0);
     }},
    {wire::get_usb_count, [](Asked& a) -> Payload { return int_payload(a.script.usb); }},
    {wire::activate_video_bars, [](Asked& a) -> Payload { return int_payload(a.script.bars); }},
    {wire::deactivate_video_bars,
     [](Asked& a) -> Payload { return int_payload(a.script.deactivate); }},
};

constexpr bool has_answer(std::uint16_t code) {
    for (const ScriptedAnswer& row : kAnswers) {
        if (row.code == code)
            return true;
    }
    return false;
}

// Every request has its answer, and every answer is to a request.
constexpr bool answers_the_requests() {
    for (const wire::RequestKind& kind : wire::kRequests) {
        if (!has_answer(kind.code))
            return false;
    }
    for (const ScriptedAnswer& row : kAnswers) {
        if (!wire::is_request(row.code))
            return false;
    }
    // Two echo rows would pass both loops, yet make this table longer than the protocol's;
    // comparing sizes catches that.
    return std::size(kAnswers) == std::size(wire::kRequests);
}
static_assert(answers_the_requests(), "the peer answers other codes than the protocol's requests");

}  // namespace

bool is_well_formed_request(const std::uint8_t* datagram, std::size_t size) {
    const auto header = wire::read_header(datagram, size);
    // The signed comparison comes first: a length of -1 is stopped there, before the cast to an
    // unsigned size could turn it into a huge number.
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
    for (const ScriptedAnswer& row : kAnswers) {
        if (row.code != header.command)
            continue;
        // size is at least header_size here, so the range is valid; a datagram of header alone
        // gives an empty payload.
        Asked asked{script, state, context,
                    std::vector<std::uint8_t>(datagram + wire::header_size, datagram + size)};
        const Payload payload = row.answer(asked);
        if (!payload)
            return std::nullopt;
        return wire::make_datagram(header.command, header.xid, *payload);
    }
    return std::nullopt;  // no request
}

std::string format_host_time(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    // Holds the 15 characters of a time with a four-digit year, such as 197001010000.00, and the
    // final zero.
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M.%S", &parts);
    return text;
}

}  // namespace peer
