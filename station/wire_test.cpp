/*
 * Pins the wire format byte by byte and checks how parse_request classifies what arrives. A few
 * tests compare whole datagrams with bytes written out by hand, so that a mistake made alike in
 * building and in parsing still shows; the others build with wire::make_datagram and feed the
 * result straight to parse_request. Malformed input comes from one table whose rows name the fault
 * expected, and another test walks wire::kRequests, so that a kind added there is parsed too. The
 * tests share no state and can run in any order.
 */
#include "wire.h"

#include <gtest/gtest.h>

#include "protocol/requests.h"

namespace station {
namespace {

// Takes int so that numbers and characters can stand in one list. The cast keeps the low 8 bits,
// so a value must be 0 to 255 to come out as written.
Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(Wire, TimeRequestWithXidFiveIsTheseEightBytes) {
    // Two bytes of command, two of xid and four of length, low byte first. With no payload the
    // length is the header's own 8.
    EXPECT_EQ(wire::make_datagram(wire::get_time, 5, {}), bytes_of({1, 0, 5, 0, 8, 0, 0, 0}));
}

TEST(Wire, StatusMessageWithOneCharacterIsFourteenBytes) {
    // The status goes first and the text follows it directly, without padding or a length of its
    // own: 8 header bytes, 4 of status, 'x' and its zero byte make 14.
    Bytes payload = int_payload(wire::message_failure);
    Bytes text = text_payload("x");
    payload.insert(payload.end(), text.begin(), text.end());
    Bytes datagram = wire::make_datagram(wire::post_message, 0, payload);
    EXPECT_EQ(datagram, bytes_of({7, 0, 0, 0, 14, 0, 0, 0, 4, 0, 0, 0, 'x', 0}));
    ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
    ASSERT_EQ(parsed.fault, RequestFault::none);
    EXPECT_EQ(parsed.request.status, wire::message_failure);
    EXPECT_EQ(parsed.request.text, "x");
}

TEST(Wire, LedQuestionIsTwentySixBytesAndParsesToItsText) {
    Bytes datagram = wire::make_datagram(wire::message_box, 3, text_payload("Are all LED's on?"));
    // 17 characters, the zero byte and the 8 header bytes.
    ASSERT_EQ(datagram.size(), 26u);
    ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
    ASSERT_EQ(parsed.fault, RequestFault::none);
    EXPECT_EQ(parsed.request.header.command, wire::message_box);
    EXPECT_EQ(parsed.request.header.xid, 3);
    EXPECT_EQ(parsed.request.header.length, 26);
    EXPECT_EQ(parsed.request.text, "Are all LED's on?");
}

TEST(Wire, ReplyEchoesCommandAndXidAndCountsItsPayload) {
    wire::Header request{wire::get_usb_count, 0xBEEF, 8};
    // The length must be counted afresh: the request's header says 8, the reply has 8 + 4 = 12.
    // The xid 0xBEEF goes out as EF BE, and -2 as FE FF FF FF.
    Bytes reply = build_reply(request, int_payload(-2));
    EXPECT_EQ(reply, bytes_of({8, 0, 0xEF, 0xBE, 12, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(Wire, VideoBarsRequestCarriesWidthAndHeight) {
    // Width comes before height; the two differ so that a swap would be noticed.
    Bytes payload = int_payload(800);
    Bytes height = int_payload(600);
    payload.insert(payload.end(), height.begin(), height.end());
    Bytes datagram = wire::make_datagram(wire::activate_video_bars, 9, payload);
    ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
    ASSERT_EQ(parsed.fault, RequestFault::none);
    EXPECT_EQ(parsed.request.width, 800);
    EXPECT_EQ(parsed.request.height, 600);
}

TEST(Wire, LittleEndianHelpersRoundTrip) {
    Bytes out;
    // A negative number and a value with the top bit set in both bytes: sign extension or a wrong
    // byte order would change them. The second value starts at offset 4, right behind the 32-bit
    // one.
    wire::append_int32_le(out, -123456789);
    wire::append_uint16_le(out, 0xA1B2);
    EXPECT_EQ(wire::get_int32_le(out.data()), -123456789);
    EXPECT_EQ(wire::get_uint16_le(out.data() + 4), 0xA1B2);
}

TEST(Wire, EchoOfTheLargestPayloadIsAccepted) {
    // Fills the packet buffer to its last byte. One byte more is the "1501 bytes" row of
    // malformed_cases, so the two together fix the limit.
    Bytes payload(wire::packet_capacity - wire::header_size, 0x5A);
    Bytes datagram = wire::make_datagram(wire::echo, 1, payload);
    ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
    ASSERT_EQ(parsed.fault, RequestFault::none);
    EXPECT_EQ(parsed.request.payload, payload);
}

// The name serves only the failure message; fault is what parse_request must give for the
// datagram.
struct MalformedCase {
    const char* name;
    Bytes datagram;
    RequestFault fault;
};

// Overwrites the length field, bytes 4 to 7, and leaves the vector's size alone, so that header
// and received size disagree. The datagram must have its 8 header bytes; it is taken by value, so
// the caller's copy stays as it was.
Bytes with_length(Bytes datagram, std::int32_t length) {
    Bytes field;
    wire::append_int32_le(field, length);
    std::copy(field.begin(), field.end(), datagram.begin() + 4);
    return datagram;
}

// The rows also fix which fault wins where two could be meant: an empty question is
// unterminated_text, not a bad size, while a status message of 4 bytes is bad_payload_size, as it
// has no room for even an empty text. With 6 bytes and no zero among the last two it becomes
// unterminated_text.
std::vector<MalformedCase> malformed_cases() {
    return {
        {"empty", {}, RequestFault::short_datagram},
        {"three bytes", bytes_of({1, 0, 0}), RequestFault::short_datagram},
        {"seven bytes", bytes_of({1, 0, 0, 0, 8, 0, 0}), RequestFault::short_datagram},
        {"length larger than received", with_length(wire::make_datagram(wire::get_time, 0, {}), 20),
         RequestFault::lying_length},
        {"length smaller than received",
         with_length(wire::make_datagram(wire::echo, 0, text_payload("abc")), 8),
         RequestFault::lying_length},
        {"negative length", with_length(wire::make_datagram(wire::get_time, 0, {}), -8),
         RequestFault::lying_length},
        {"length below the header", with_length(wire::make_datagram(wire::get_time, 0, {}), 4),
         RequestFault::lying_length},
        {"code 3", wire::make_datagram(3, 0, {}), RequestFault::unknown_code},
        {"code 11", wire::make_datagram(11, 0, {}), RequestFault::unknown_code},
        {"code 65535", wire::make_datagram(65535, 0, {}), RequestFault::unknown_code},
        {"question without zero byte",
         wire::make_datagram(wire::message_box, 0, bytes_of({'a', 'b'})),
         RequestFault::unterminated_text},
        {"empty question payload", wire::make_datagram(wire::message_box, 0, {}),
         RequestFault::unterminated_text},
        {"message without zero byte",
         wire::make_datagram(wire::post_message, 0, bytes_of({0, 0, 0, 0, 'a', 'b'})),
         RequestFault::unterminated_text},
        {"message with status only", wire::make_datagram(wire::post_message, 0, int_payload(0)),
         RequestFault::bad_payload_size},
        {"video bars with one integer",
         wire::make_datagram(wire::activate_video_bars, 0, int_payload(0)),
         RequestFault::bad_payload_size},
        {"video off without its integer", wire::make_datagram(wire::deactivate_video_bars, 0, {}),
         RequestFault::bad_payload_size},
        {"time request with a payload", wire::make_datagram(wire::get_time, 0, int_payload(1)),
         RequestFault::bad_payload_size},
        {"1501 bytes",
         wire::make_datagram(wire::echo, 0,
                             Bytes(wire::packet_capacity - wire::header_size + 1, 1)),
         RequestFault::oversized},
        {"65000 bytes", wire::make_datagram(wire::echo, 0, Bytes(65000, 1)),
         RequestFault::oversized},
    };
}

TEST(Wire, MalformedDatagramsAreClassified) {
    for (const MalformedCase& c : malformed_cases()) {
        // The empty row's data() may be null, so the size has to be judged before a byte is read.
        ParsedRequest parsed = parse_request(c.datagram.data(), c.datagram.size());
        // EXPECT lets the loop go on, so one run reports each row that is wrong, by name.
        EXPECT_EQ(parsed.fault, c.fault) << c.name << ": got " << fault_name(parsed.fault);
        EXPECT_FALSE(parsed.detail.empty()) << c.name;
    }
}

TEST(Wire, TextStopsAtItsFirstZeroByte) {
    // A zero byte in the middle is no fault as long as there is one: the text is "hi", and the 'x'
    // behind it is dropped.
    Bytes payload = bytes_of({'h', 'i', 0, 'x', 0});
    Bytes datagram = wire::make_datagram(wire::message_box, 0, payload);
    ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
    ASSERT_EQ(parsed.fault, RequestFault::none);
    EXPECT_EQ(parsed.request.text, "hi");
}

TEST(Wire, EveryRequestOfTheTableParsesWithThePayloadItsRuleTakes) {
    for (const wire::RequestKind& kind : wire::kRequests) {
        Bytes payload;
        // There is no default: a new payload rule needs a case here, or its requests would be
        // tried with an empty payload.
        switch (kind.payload) {
            case wire::PayloadRule::none:
                break;
            case wire::PayloadRule::any:
                payload = bytes_of({1, 2, 3});
                break;
            case wire::PayloadRule::text:
                payload = text_payload("q");
                break;
            case wire::PayloadRule::int32:
                payload = int_payload(0);
                break;
            case wire::PayloadRule::status_message:
                payload = int_payload(wire::message_info);
                wire::append_int32_le(payload, 0);  // an empty text, then bytes not read
                break;
            case wire::PayloadRule::video_bars:
                // Two 32-bit zeros. A width and height of 0 are well formed as far as parsing
                // goes.
                payload = bytes_of({0, 0, 0, 0, 0, 0, 0, 0});
                break;
        }
        const Bytes datagram = wire::make_datagram(kind.code, 1, payload);
        const ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
        EXPECT_EQ(parsed.fault, RequestFault::none)
            << kind.name << ": " << fault_name(parsed.fault) << " " << parsed.detail;
        // Ties the names used in the log to the table, so the two cannot drift apart.
        EXPECT_EQ(command_name(kind.code), kind.name);
    }
}

TEST(Wire, CommandNamesNameKnownAndUnknownCodes) {
    EXPECT_EQ(command_name(wire::get_mac_address), "CMD_GET_MAC_ADDRESS");
    EXPECT_EQ(command_name(3), "code 3");
}

}  // namespace
}  // namespace station
