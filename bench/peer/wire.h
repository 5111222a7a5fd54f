#pragma once
// The appliance protocol's packet header on the wire: command (16 bits), xid
// (16 bits) and length (32 bits, the whole datagram), little-endian byte by
// byte whatever the host's own byte order.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace peer {

inline constexpr std::size_t kHeaderSize = 8;

struct PacketHeader {
    std::uint16_t command = 0;
    std::uint16_t xid = 0;
    std::int32_t length = 0;
};

// Reads the header from the first 8 bytes; nothing when fewer bytes are given.
std::optional<PacketHeader> decode_header(const std::uint8_t* bytes, std::size_t size);

// Appends the 8 header bytes to out.
void encode_header(const PacketHeader& header, std::vector<std::uint8_t>& out);

// Appends a 32-bit signed integer, little-endian, to out.
void append_int32(std::int32_t value, std::vector<std::uint8_t>& out);

// Reads a 32-bit signed little-endian integer from 4 bytes.
std::int32_t read_int32(const std::uint8_t* bytes);

// A whole datagram: header with command and xid, length 8 + payload size.
std::vector<std::uint8_t> make_datagram(std::uint16_t command, std::uint16_t xid,
                                        const std::vector<std::uint8_t>& payload);

}  // namespace peer
