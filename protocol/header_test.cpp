// The shared codec against bytes written out by hand.

#include "protocol/header.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "protocol/datagram.h"

namespace wire {
namespace {

// One header with its expected wire bytes; the same row drives both the encoding and the decoding
// test.
struct HeaderCase {
    const char* name;
    Header header;
    Bytes bytes;
};

// Test names and failure reports show the case by its name.
void PrintTo(const HeaderCase& c, std::ostream* out) {
    *out << c.name;
}

// The distinct bytes of high_bytes expose a swapped byte or field; negative_length shows that -1
// travels as four 0xFF bytes.
const HeaderCase kHeaderCases[] = {
    {"time_request_xid_5", {1, 5, 8}, {0x01, 0x00, 0x05, 0x00, 0x08, 0x00, 0x00, 0x00}},
    {"status_message_14_bytes", {7, 0, 14}, {0x07, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x00}},
    {"high_bytes", {0xA1B2, 0xC3D4, 0x01020304}, {0xB2, 0xA1, 0xD4, 0xC3, 0x04, 0x03, 0x02, 0x01}},
    {"negative_length", {0, 0xFFFF, -1}, {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

class HeaderBytes : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderBytes, EncodesLittleEndianByteByByte) {
    // The spare last byte holds 0xEE, so an encoder that ran past the header would overwrite it.
    Bytes out(header_size + 1, 0xEE);
    encode_header(GetParam().header, out.data());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + header_size), GetParam().bytes);
    EXPECT_EQ(out[header_size], 0xEE) << "wrote beyond the header";
}

TEST_P(HeaderBytes, DecodesWhatItEncodes) {
    // Decodes the handwritten bytes, not the encoder's output, so matching mistakes in both
    // directions cannot cancel out.
    const auto header = read_header(GetParam().bytes.data(), GetParam().bytes.size());
    // Must stop the test when empty, as the lines below dereference the optional.
    ASSERT_TRUE(header);
    EXPECT_EQ(header->command, GetParam().header.command);
    EXPECT_EQ(header->xid, GetParam().header.xid);
    EXPECT_EQ(header->length, GetParam().header.length);
}

// GoogleTest needs these names to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, HeaderBytes, testing::ValuesIn(kHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Header, FewerThanEightBytesIsNoHeader) {
    const std::uint8_t bytes[7] = {1, 0, 5, 0, 8, 0, 0};
    for (std::size_t size = 0; size < sizeof bytes; ++size)
        EXPECT_FALSE(read_header(bytes, size)) << "size " << size;
}

TEST(Datagram, LengthCountsHeaderAndPayload) {
    // Six payload bytes and the 8 of the header make the expected length 14.
    const Bytes datagram = make_datagram(7, 3, {4, 0, 0, 0, 'x', 0});
    const Bytes expected = {7, 0, 3, 0, 14, 0, 0, 0, 4, 0, 0, 0, 'x', 0};
    EXPECT_EQ(datagram, expected);
}

TEST(Datagram, PayloadHelpersWriteTheirBytes) {
    EXPECT_EQ(text_payload("ab"), (Bytes{'a', 'b', 0}));
    // Empty text still yields one byte, its terminator.
    EXPECT_EQ(text_payload(""), (Bytes{0}));
    EXPECT_EQ(int_payload(-2), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    Bytes out;
    append_uint16_le(out, 0xA1B2);
    EXPECT_EQ(out, (Bytes{0xB2, 0xA1}));
}

TEST(Int32, RoundTripsSignedValues) {
    // The lowest int32 is spelled as a subtraction because 0x80000000 does not fit a signed 32-bit
    // int.
    for (std::int32_t value : {0, 1, 6, 7, -1, 0x7FFFFFFF, -0x7FFFFFFF - 1}) {
        Bytes out;
        append_int32_le(out, value);
        // get_int32_le reads four bytes unchecked, so a wrong size has to end the test first.
        ASSERT_EQ(out.size(), 4u);
        EXPECT_EQ(get_int32_le(out.data()), value);
    }
}

}  // namespace
}  // namespace wire
