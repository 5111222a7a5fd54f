// Reply acceptance: a received datagram offered to a caller's buffer of any
// capacity, then zero-terminated as a text reply. The first two input bytes are
// the capacity (signed, little-endian), the rest is the datagram.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "hostlink/pktsend.h"
#include "protocol/header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const int capacity = static_cast<std::int16_t>(data[0] | (data[1] << 8));
    const unsigned char* datagram = data + 2;
    const long received = static_cast<long>(size - 2);

    // Exactly capacity bytes, filled so that a missing terminator shows.
    const std::size_t held = static_cast<std::size_t>(std::max(capacity, 0));
    std::unique_ptr<char[]> buffer(new char[held]);
    std::memset(buffer.get(), 'x', held);

    const int copied = take_reply(datagram, received, buffer.get(), capacity);

    const int header_size = static_cast<int>(wire::header_size);
    bool well_formed = received >= header_size;
    int length = 0;
    if (well_formed) {
        length = wire::decode_header(datagram).length;
        well_formed = length >= header_size && length <= received;
    }
    if (!well_formed) {
        require(copied == -1, "a malformed datagram is refused");
        return 0;
    }
    const int expected = std::min(length - header_size, static_cast<int>(held));
    require(copied == expected, "the copy is the payload cut at the capacity");
    require(copied == 0 || std::memcmp(buffer.get(), datagram + wire::header_size,
                                       static_cast<std::size_t>(copied)) == 0,
            "the copied bytes are the payload's");

    terminate_text_reply(buffer.get(), capacity, copied);
    if (held > 0) {
        require(std::memchr(buffer.get(), '\0', held) != nullptr,
                "a text reply is zero-terminated inside its buffer");
    }
    if (copied > 0 && static_cast<std::size_t>(copied) < held)
        require(buffer[copied] == '\0', "the terminator follows the copied bytes");
    return 0;
}
