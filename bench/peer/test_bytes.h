#pragma once
// Payloads the peer's tests write out by hand, as the request and reply bytes
// they expect: a text with its terminating zero, an integer in four
// little-endian bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/datagram.h"

namespace peer::test_bytes {

using Bytes = std::vector<std::uint8_t>;

// The bytes of text followed by a zero byte.
inline Bytes text_bytes(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// value as four little-endian bytes.
inline Bytes int_bytes(std::int32_t value) {
    Bytes bytes;
    wire::append_int32_le(bytes, value);
    return bytes;
}

}  // namespace peer::test_bytes
