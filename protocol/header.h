#pragma once
// The 8-byte header that opens every request and reply: command (16 bits),
// xid (16 bits) and length (32 bits, the whole datagram, header included),
// each little-endian, written and read byte by byte whatever the host's own
// byte order.

#include <cstddef>
#include <cstdint>

namespace wire {

// Bytes of the header on the wire.
inline constexpr std::size_t header_size = 8;
// The appliance's packet buffer: no request or reply may be longer.
inline constexpr std::size_t packet_capacity = 1500;
// The longest payload that fits the packet buffer.
inline constexpr std::size_t max_payload = packet_capacity - header_size;

// The header's fields as numbers.
struct Header {
    std::uint16_t command = 0;  // request code (codes.h)
    std::uint16_t xid = 0;      // transaction number; a reply carries its request's
    std::int32_t length = 0;    // whole datagram in bytes, header included
};

// Writes header as its 8 wire bytes at out.
void encode_header(const Header& header, unsigned char* out);

// Reads the header from the 8 bytes at in (the caller checks there are 8).
Header decode_header(const unsigned char* in);

// Writes value as 2 little-endian bytes at out.
void put_uint16_le(unsigned char* out, std::uint16_t value);

// Reads 2 little-endian bytes at in.
std::uint16_t get_uint16_le(const unsigned char* in);

// Writes value as 4 little-endian bytes (two's complement) at out.
void put_int32_le(unsigned char* out, std::int32_t value);

// Reads 4 little-endian bytes at in as a signed integer.
std::int32_t get_int32_le(const unsigned char* in);

}  // namespace wire
