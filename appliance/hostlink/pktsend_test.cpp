/*
 * Checks the host link's byte-level helpers one by one, with no exchange with a host. The request
 * tests compare whole datagrams with hand-written bytes and then decode the header again. The
 * reply tests feed take_reply with datagrams whose length field may disagree with their real size,
 * and look at a pre-filled buffer to see which bytes were written. The rest covers text
 * termination, address recognition and the waits in force. Most checks are tables: a case struct,
 * one TEST_P body and a list of values.
 */
#include "hostlink/pktsend.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "test_names.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The range runs one past size() to take in the zero byte that c_str() guarantees, so a text of 17
// characters gives 18 payload bytes.
Bytes text_payload(const std::string& text) {
    return Bytes(text.c_str(), text.c_str() + text.size() + 1);
}

// The 5 extra bytes are the 4-byte status and the text's final zero. The vector is sized before
// the call because fill_status_payload writes straight into it: "x" gives 6 bytes, and a datagram
// of 14 once the header is added.
Bytes status_payload(int status, const std::string& text) {
    Bytes payload(text.size() + 5);
    EXPECT_EQ(fill_status_payload(payload.data(), status, text.c_str()),
              static_cast<int>(payload.size()));
    return payload;
}

struct RequestCase {
    const char* name;
    int cmd;
    uint16_t xid;
    Bytes payload;
    Bytes expected;  // the whole datagram
};

class RequestBytesTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestBytesTest, IsHeaderThenPayloadLittleEndian) {
    const RequestCase& c = GetParam();
    unsigned char packet[PKT_BUF_LEN];
    int length =
        build_request(packet, c.cmd, c.xid, c.payload.data(), static_cast<int>(c.payload.size()));
    // This has to be an ASSERT: a result of -1 would make packet + length an invalid range in the
    // next check.
    ASSERT_EQ(length, static_cast<int>(c.expected.size()));
    EXPECT_EQ(Bytes(packet, packet + length), c.expected);

    // Decoding again ties the two halves of the codec together, and shows that the length field
    // counts the header as well as the payload.
    PKT_REQ header = decode_header(packet);
    EXPECT_EQ(header.command, c.cmd);
    EXPECT_EQ(header.xid, c.xid);
    EXPECT_EQ(header.length, length);
}

// The length field is 0x1a = 26: 8 header bytes, 17 characters and the zero byte.
Bytes led_question_datagram() {
    Bytes bytes{0x06, 0x00, 0x02, 0x00, 0x1a, 0x00, 0x00, 0x00};
    Bytes text = text_payload("Are all LED's on?");
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// Shown by its name in test output.
void PrintTo(const RequestCase& c, std::ostream* out) {
    *out << c.name;
}

// The expected bytes are written out by hand rather than built with encode_header, so a mistake in
// the codec cannot cancel itself out. Xid 0xABCD must appear as CD AB, which a swapped byte order
// would fail, and requests without payload carry length 8.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestBytesTest,
    testing::Values(
        RequestCase{"TimeRequestXid5", CMD_GET_TIME, 5, {}, {1, 0, 5, 0, 8, 0, 0, 0}},
        RequestCase{"DiscoveryXid0", CMD_DISCOVER_HOST, 0, {}, {0, 0, 0, 0, 8, 0, 0, 0}},
        RequestCase{"XidHighByte", CMD_GET_USB_COUNT, 0xABCD, {}, {8, 0, 0xCD, 0xAB, 8, 0, 0, 0}},
        RequestCase{
            "StatusMessageOneCharacterIs14Bytes",
            CMD_POST_MESSAGE,
            0x1234,
            status_payload(MSG_FAILURE, "x"),
            {0x07, 0x00, 0x34, 0x12, 0x0e, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 'x', 0x00}},
        RequestCase{"LedQuestionIs26Bytes", CMD_MESSAGE_BOX, 2, text_payload("Are all LED's on?"),
                    led_question_datagram()},
        RequestCase{"VideoBarsZeroByZero",
                    CMD_ACTIVATE_VIDEO_BARS,
                    9,
                    Bytes(8, 0),
                    {0x09, 0x00, 0x09, 0x00, 0x10, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// The payload holds one byte more than the maximum, so both calls have real bytes behind their
// length. The first fills the packet exactly; one byte more must give -1.
TEST(BuildRequest, RefusesAPayloadBeyondThePacketBuffer) {
    unsigned char packet[PKT_BUF_LEN];
    Bytes payload(PKT_MAX_PAYLOAD + 1, 'a');
    EXPECT_EQ(build_request(packet, CMD_ECHO, 0, payload.data(), PKT_MAX_PAYLOAD), PKT_BUF_LEN);
    EXPECT_EQ(build_request(packet, CMD_ECHO, 0, payload.data(), PKT_MAX_PAYLOAD + 1), -1);
}

// 0x12345678 must start with 0x78 and end with 0x12. The cast to unsigned matters for negative
// values: shifting -1 right as a signed number would not give the 0xFF stored in the last byte.
TEST(Int32, RoundTripsLittleEndian) {
    for (int32_t value : {0, 1, 6, 7, 255, 256, 0x12345678, -1, -2, INT32_MIN, INT32_MAX}) {
        unsigned char bytes[4];
        put_int32_le(bytes, value);
        EXPECT_EQ(bytes[0], static_cast<uint32_t>(value) & 0xFF);
        EXPECT_EQ(bytes[3], static_cast<uint32_t>(value) >> 24);
        EXPECT_EQ(get_int32_le(bytes), value);
    }
}

// Writes length_field as given, whatever the payload's real size, so that a case can lie about it:
// datagram(100, kHello) claims 100 bytes but holds 13.
Bytes datagram(int32_t length_field, const Bytes& payload) {
    Bytes bytes(PKT_HDR_LEN);
    PKT_REQ header{CMD_GET_TIME, 3, length_field};
    encode_header(header, bytes.data());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

struct ReplyCase {
    const char* name;
    Bytes datagram;
    int capacity;
    int expected;                 // bytes copied, or -1 when skipped
    std::string expected_buffer;  // the 12-byte buffer afterwards ('.' was untouched)
};

class TakeReplyTest : public testing::TestWithParam<ReplyCase> {};

TEST_P(TakeReplyTest, CopiesOnlyWellFormedRepliesWithinBounds) {
    const ReplyCase& c = GetParam();
    char buffer[12];
    // The dots make each written byte visible, so a skipped datagram must leave all 12 and a short
    // copy must leave the tail. A case's capacity may not exceed these 12 bytes.
    std::memset(buffer, '.', sizeof buffer);
    EXPECT_EQ(
        take_reply(c.datagram.data(), static_cast<long>(c.datagram.size()), buffer, c.capacity),
        c.expected);
    EXPECT_EQ(std::string(buffer, sizeof buffer), c.expected_buffer);
}

// Five bytes without a closing zero; with the header they make a datagram of 13 bytes, the figure
// the length fields below are set against.
const Bytes kHello{'h', 'e', 'l', 'l', 'o'};

// Shown by its name in test output.
void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

// The length field decides, not the bytes received: 10 with 13 received copies 10 - 8 = 2 bytes,
// while 14 is refused for being one too many. A capacity of zero or less still counts as a
// well-formed reply, with 0 bytes copied rather than -1.
INSTANTIATE_TEST_SUITE_P(
    Datagrams, TakeReplyTest,
    testing::Values(
        ReplyCase{"Empty", {}, 12, -1, "............"},
        ReplyCase{"ShorterThanHeader", {1, 0, 3, 0, 8, 0, 0}, 12, -1, "............"},
        ReplyCase{"LengthBelowHeader", datagram(4, kHello), 12, -1, "............"},
        ReplyCase{"NegativeLength", datagram(-1, kHello), 12, -1, "............"},
        ReplyCase{"LengthBeyondReceived", datagram(100, kHello), 12, -1, "............"},
        ReplyCase{"LengthOneBeyondReceived", datagram(14, kHello), 12, -1, "............"},
        ReplyCase{"HeaderOnlyLeavesBuffer", datagram(8, {}), 12, 0, "............"},
        ReplyCase{"Payload", datagram(13, kHello), 12, 5, "hello......."},
        ReplyCase{"TrailingBytesIgnored", datagram(10, kHello), 12, 2, "he.........."},
        ReplyCase{"OverCapacityTruncated", datagram(13, kHello), 3, 3, "hel........."},
        ReplyCase{"ZeroCapacity", datagram(13, kHello), 0, 0, "............"},
        ReplyCase{"NegativeCapacity", datagram(13, kHello), -5, 0, "............"}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

struct TerminateCase {
    const char* name;
    int reply_len;
    std::string expected;  // the 8-byte buffer afterwards, starting as "abcdefgh"
};

class TerminateTextTest : public testing::TestWithParam<TerminateCase> {};

// The buffer starts with no zero byte at all, so the memchr check passes only if
// terminate_text_reply itself wrote one inside the 8 bytes.
TEST_P(TerminateTextTest, TextEndsInsideItsBuffer) {
    char text[8];
    std::memcpy(text, "abcdefgh", sizeof text);
    terminate_text_reply(text, sizeof text, GetParam().reply_len);
    EXPECT_EQ(std::string(text, sizeof text), GetParam().expected);
    EXPECT_NE(std::memchr(text, '\0', sizeof text), nullptr);
}

// Shown by its name in test output.
void PrintTo(const TerminateCase& c, std::ostream* out) {
    *out << c.name;
}

// The explicit length 8 keeps the zero bytes in the expected strings, which would otherwise end at
// the first one. A reply of 3 bytes expects zeros at index 3 and at the last index; a reply of 0
// leaves the earlier text in place up to the last byte.
INSTANTIATE_TEST_SUITE_P(
    Replies, TerminateTextTest,
    testing::Values(TerminateCase{"NoPayloadOnlyLastByte", 0, std::string("abcdefg\0", 8)},
                    TerminateCase{"AfterReplyWithoutZero", 3, std::string("abc\0efg\0", 8)},
                    TerminateCase{"FullCapacity", 7, std::string("abcdefg\0", 8)},
                    TerminateCase{"BeyondCapacity", 8, std::string("abcdefg\0", 8)}),
    [](const testing::TestParamInfo<TerminateCase>& info) { return std::string(info.param.name); });

struct AddressCase {
    const char* text;
    bool dotted;
};

class DottedAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(DottedAddressTest, AcceptsOnlyDottedIpv4) {
    EXPECT_EQ(is_dotted_ipv4(GetParam().text), GetParam().dotted)
        << "text: \"" << GetParam().text << "\"";
}

using testkit::readable_name;

void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << "\"" << c.text << "\"" << (c.dotted ? " (dotted)" : " (not dotted)");
}

// The whole text must match: one trailing blank or line feed is enough to refuse it, as is a part
// above 255 or a missing fourth part. Test names go through readable_name because googletest does
// not accept dots or blanks in them.
INSTANTIATE_TEST_SUITE_P(
    Texts, DottedAddressTest,
    testing::Values(AddressCase{"198.18.0.1", true}, AddressCase{"10.0.0.255", true},
                    AddressCase{"", false}, AddressCase{"hello", false},
                    AddressCase{"1.2.3", false}, AddressCase{"198.18.0.256", false},
                    AddressCase{"198.18.0.1 ", false}, AddressCase{"198.18.0.1\n", false},
                    AddressCase{"::1", false}),
    [](const testing::TestParamInfo<AddressCase>& info) { return readable_name(info.param.text); });

// These tests link the shipped library: its waits are the program's own.
TEST(LinkTimings, InForceAreTheProgramsOwnFigures) {
    // Read without any call to SetLinkTimings, so these are the defaults. The waits are in
    // milliseconds; the last one is 1,800,000, half an hour for an operator to answer.
    const LinkTimings& in_force = link_timings();
    EXPECT_EQ(in_force.reply_wait_ms, 1000);
    EXPECT_EQ(in_force.max_sends, 5);
    EXPECT_EQ(in_force.question_resend_ms, 2000);
    EXPECT_EQ(in_force.question_wait_ms, 30 * 60 * 1000);
}

}  // namespace
