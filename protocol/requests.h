#pragma once
// Every request, once: its code, its name, what its payload must hold and
// what its reply holds. The host's parser, its logs and the bench's peer read
// this table; a new request is a row here (and its code in codes.h).

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <stdexcept>

#include "protocol/codes.h"
#include "protocol/header.h"
#include "protocol/payloads.h"

namespace wire {

// What a request's payload must hold.
enum class PayloadRule {
    none,            // nothing
    any,             // any bytes
    text,            // a text and its zero byte (what follows is not read)
    int32,           // one int32 (int32_payload bytes)
    status_message,  // a status and a text (min_status_payload bytes at least)
    video_bars,      // width and height (video_bars_payload bytes)
};

// What a reply's payload holds.
enum class ReplyShape {
    text,     // a text and its zero byte, reply_capacity bytes at most
    echo,     // the request's payload, unchanged
    integer,  // one int32 (integer_reply bytes)
};

struct RequestKind {
    std::uint16_t code;
    const char* name;  // as logs print it
    PayloadRule payload;
    const char* text_role;  // what a text payload is, for a fault's detail; or nullptr
    ReplyShape reply;
    // The most reply payload bytes the appliance keeps: a text's buffer (zero
    // byte included; a longer text is cut), an echo's packet, an integer.
    std::size_t reply_capacity;
};

inline constexpr RequestKind kRequests[] = {
    {discover_host, "CMD_DISCOVER_HOST", PayloadRule::none, nullptr, ReplyShape::text, 32},
    {get_time, "CMD_GET_TIME", PayloadRule::none, nullptr, ReplyShape::text, 32},
    {echo, "CMD_ECHO", PayloadRule::any, nullptr, ReplyShape::echo, max_payload},
    {get_mac_address, "CMD_GET_MAC_ADDRESS", PayloadRule::none, nullptr, ReplyShape::text, 64},
    {get_flash_version, "CMD_GET_FLASH_VERSION", PayloadRule::none, nullptr, ReplyShape::text, 64},
    {message_box, "CMD_MESSAGE_BOX", PayloadRule::text, "question", ReplyShape::integer,
     integer_reply},
    {post_message, "CMD_POST_MESSAGE", PayloadRule::status_message, "message", ReplyShape::integer,
     integer_reply},
    {get_usb_count, "CMD_GET_USB_COUNT", PayloadRule::none, nullptr, ReplyShape::integer,
     integer_reply},
    {activate_video_bars, "CMD_ACTIVATE_VIDEO_BARS", PayloadRule::video_bars, nullptr,
     ReplyShape::integer, integer_reply},
    {deactivate_video_bars, "CMD_DEACTIVATE_VIDEO_BARS", PayloadRule::int32, nullptr,
     ReplyShape::integer, integer_reply},
};

// True when each code has one row and a row has a text role exactly when its
// payload holds a text.
constexpr bool requests_are_consistent() {
    for (const RequestKind& kind : kRequests) {
        const bool holds_text =
            kind.payload == PayloadRule::text || kind.payload == PayloadRule::status_message;
        if (kind.name == nullptr || holds_text != (kind.text_role != nullptr))
            return false;
        for (const RequestKind* later = &kind + 1; later != std::end(kRequests); ++later) {
            if (later->code == kind.code)
                return false;
        }
    }
    return true;
}
static_assert(requests_are_consistent(),
              "a request code twice, or a text payload without its role");

// The row of code, or nullptr when code is no request.
constexpr const RequestKind* find_request(std::uint16_t code) {
    for (const RequestKind& kind : kRequests) {
        if (kind.code == code)
            return &kind;
    }
    return nullptr;
}

// Whether code is a request's (a loop of comparisons, so that it stays a
// constant expression in instrumented builds, where pointer tests are not).
constexpr bool is_request(std::uint16_t code) {
    for (const RequestKind& kind : kRequests) {
        if (kind.code == code)
            return true;
    }
    return false;
}

// The row of a request's code; for constants only, where a code that is no
// request fails to compile.
constexpr const RequestKind& request_kind(std::uint16_t code) {
    for (const RequestKind& kind : kRequests) {
        if (kind.code == code)
            return kind;
    }
    throw std::invalid_argument("no request has this code");
}

}  // namespace wire
