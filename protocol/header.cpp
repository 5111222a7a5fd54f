/*
 * Converts the header to and from wire bytes with shifts on the values, so neither byte order nor
 * struct padding matters. Encoding and decoding must agree on the offsets: command at 0, xid at 2,
 * length at 4.
 */
#include "protocol/header.h"

namespace wire {

void encode_header(const Header& header, unsigned char* out) {
    put_uint16_le(out, header.command);
    put_uint16_le(out + 2, header.xid);
    put_int32_le(out + 4, header.length);
}

Header decode_header(const unsigned char* in) {
    Header header;
    header.command = get_uint16_le(in);
    header.xid = get_uint16_le(in + 2);
    header.length = get_int32_le(in + 4);
    return header;
}

void put_uint16_le(unsigned char* out, std::uint16_t value) {
    out[0] = static_cast<unsigned char>(value & 0xFFu);
    out[1] = static_cast<unsigned char>(value >> 8);
}

std::uint16_t get_uint16_le(const unsigned char* in) {
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

void put_int32_le(unsigned char* out, std::int32_t value) {
    // Shifts work on the unsigned copy, so -2 becomes 0xFFFFFFFE and goes out as FE FF FF FF.
    const auto bits = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>((bits >> (8 * i)) & 0xFFu);
}

std::int32_t get_int32_le(const unsigned char* in) {
    std::uint32_t bits = 0;
    // Starts from the highest byte: 04 03 02 01 gives 0x01020304.
    for (int i = 3; i >= 0; --i)
        bits = (bits << 8) | in[i];
    return static_cast<std::int32_t>(bits);
}

}  // namespace wire
