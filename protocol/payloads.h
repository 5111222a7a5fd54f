#pragma once
// The payload layouts that are more than one text or one integer. Integers
// are int32, little-endian (header.h); a text ends with its zero byte.

#include <cstddef>

namespace wire {

// A status message (post_message): the status (messages.h), then the text.
inline constexpr std::size_t status_text_offset = 4;
// The shortest status message: a status and an empty text's zero byte.
inline constexpr std::size_t min_status_payload = status_text_offset + 1;

// Colour bars on (activate_video_bars): width, then height; 0 x 0 asks for
// the monitor's default resolution.
inline constexpr std::size_t video_bars_payload = 8;
inline constexpr std::size_t video_bars_height_offset = 4;

// A payload of one int32 and nothing else.
inline constexpr std::size_t int32_payload = 4;

// Colour bars off (deactivate_video_bars): one int32, zero.
inline constexpr std::size_t video_bars_off_payload = int32_payload;

// An integer reply: its first four bytes; what follows is not read.
inline constexpr std::size_t integer_reply = 4;

}  // namespace wire
