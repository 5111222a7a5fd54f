/*
 * Builds and takes apart datagrams one byte at a time. make_datagram has encode_header write the
 * eight header bytes, the last four through append_int32, and puts the payload behind them.
 * decode_header goes the other way and gets its length from read_int32, so the two directions must
 * change together.
 */
#include "wire.h"

namespace peer {

std::optional<PacketHeader> decode_header(const std::uint8_t* bytes, std::size_t size) {
    if (size < kHeaderSize)
        return std::nullopt;
    PacketHeader header;
    header.command = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    header.xid = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
    header.length = read_int32(bytes + 4);
    return header;
}

void append_int32(std::int32_t value, std::vector<std::uint8_t>& out) {
    // Shifts run on the unsigned copy: -2 becomes 0xFFFFFFFE and goes out as FE FF FF FF.
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>((bits >> shift) & 0xFF));
}

std::int32_t read_int32(const std::uint8_t* bytes) {
    std::uint32_t bits = 0;
    // Starts at the highest byte, so 08 01 00 00 gives 0x108, or 264.
    for (int i = 3; i >= 0; --i)
        bits = (bits << 8) | bytes[i];
    return static_cast<std::int32_t>(bits);
}

void encode_header(const PacketHeader& header, std::vector<std::uint8_t>& out) {
    out.push_back(static_cast<std::uint8_t>(header.command & 0xFF));
    out.push_back(static_cast<std::uint8_t>(header.command >> 8));
    out.push_back(static_cast<std::uint8_t>(header.xid & 0xFF));
    out.push_back(static_cast<std::uint8_t>(header.xid >> 8));
    append_int32(header.length, out);
}

std::vector<std::uint8_t> make_datagram(std::uint16_t command, std::uint16_t xid,
                                        const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> datagram;
    datagram.reserve(kHeaderSize + payload.size());
    // The length counts the header too: five payload bytes give 13.
    encode_header({command, xid, static_cast<std::int32_t>(kHeaderSize + payload.size())},
                  datagram);
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    return datagram;
}

}  // namespace peer
