#pragma once
// The request codes: the header's command field. A reply carries the code of
// the request it answers.

#include <cstdint>

namespace wire {

// The UDP port of both sides: the host listens on it, the appliance receives
// its replies on it.
inline constexpr std::uint16_t host_port = 8000;

// Finds the host: broadcast, no payload; the reply is the host's dotted
// address as text.
inline constexpr std::uint16_t discover_host = 0;
// The current time as text in the argument form of "date"; no payload.
inline constexpr std::uint16_t get_time = 1;
// Any payload, sent back unchanged in the reply.
inline constexpr std::uint16_t echo = 2;
// Code 3 is not used.
// The next MAC address for the unit as text (empty text: none left); no payload.
inline constexpr std::uint16_t get_mac_address = 4;
// The firmware version the unit should carry, as text; no payload.
inline constexpr std::uint16_t get_flash_version = 5;
// A yes/no question (text) for the operator; the reply is the answer (int32).
inline constexpr std::uint16_t message_box = 6;
// A status message (see payloads.h); the reply is one int32.
inline constexpr std::uint16_t post_message = 7;
// The count of USB devices the host sees; no payload; the reply is one int32.
inline constexpr std::uint16_t get_usb_count = 8;
// Colour bars on at a resolution (see payloads.h); the reply is the bar width.
inline constexpr std::uint16_t activate_video_bars = 9;
// Colour bars off; the payload is one int32 (zero); the reply is one int32.
inline constexpr std::uint16_t deactivate_video_bars = 10;

}  // namespace wire
