#pragma once
// Whole datagrams as byte vectors, for the host's side and for tests: built
// from a code, an xid and a payload, or read back to their header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/header.h"

namespace wire {

using Bytes = std::vector<std::uint8_t>;

// Appends value as 2 little-endian bytes.
void append_uint16_le(Bytes& out, std::uint16_t value);

// Appends value as 4 little-endian bytes.
void append_int32_le(Bytes& out, std::int32_t value);

// Header with command and xid, length header_size + payload size, then the
// payload.
Bytes make_datagram(std::uint16_t command, std::uint16_t xid, const Bytes& payload);

// The header of the size bytes at bytes; nothing when fewer than header_size.
std::optional<Header> read_header(const std::uint8_t* bytes, std::size_t size);

// Text followed by its zero byte.
Bytes text_payload(const std::string& text);

// One int32, little-endian.
Bytes int_payload(std::int32_t value);

}  // namespace wire
