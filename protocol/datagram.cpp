/*
 * Grows byte vectors into wire data: the payload helpers produce the bytes, make_datagram puts an
 * encoded header in front of them, and read_header goes the other way for received bytes. Byte
 * order is left entirely to the put and get functions of the header codec.
 */
#include "protocol/datagram.h"

namespace wire {

void append_uint16_le(Bytes& out, std::uint16_t value) {
    unsigned char bytes[2];
    put_uint16_le(bytes, value);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

void append_int32_le(Bytes& out, std::int32_t value) {
    unsigned char bytes[4];
    put_int32_le(bytes, value);
    out.insert(out.end(), bytes, bytes + sizeof bytes);
}

Bytes make_datagram(std::uint16_t command, std::uint16_t xid, const Bytes& payload) {
    Bytes out(header_size);
    // encode_header writes through a raw pointer, so out must already hold header_size bytes.
    encode_header({command, xid, static_cast<std::int32_t>(header_size + payload.size())},
                  out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<Header> read_header(const std::uint8_t* bytes, std::size_t size) {
    // Checks size alone; the decoded length field is not compared with it.
    if (size < header_size)
        return std::nullopt;
    return decode_header(bytes);
}

Bytes text_payload(const std::string& text) {
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

Bytes int_payload(std::int32_t value) {
    Bytes out;
    append_int32_le(out, value);
    return out;
}

}  // namespace wire
