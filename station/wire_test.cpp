#include "wire.h"

#include <gtest/gtest.h>

#include "protocol/requests.h"

namespace station {
namespace {

Bytes bytes_of(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values)
        out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(Wire, TimeRequestWithXidFiveIsTheseEightBytes) {
    EXPECT_EQ(build_datagram(CMD_GET_TIME, 5, {}), bytes_of({1, 0, 5, 0, 8, 0, 0, 0}));
}

TEST(Wire, StatusMessageWithOneCharacterIsFourteenBytes) {
    Bytes payload = int_payload(MSG_FAILURE);
    Bytes text = text_payload("x");
    payload.insert(payload.end(), text.begin(), text.end());
    Bytes datagram = build_datagram(CMD_POST_MESSAGE, 0, payload);
    EXPECT_EQ(datagram, bytes_of({7, 0, 0, 0, 14, 0, 0, 0, 4, 0, 0, 0, 'x', 0}));
    ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
    ASSERT_EQ(parsed.fault, RequestFault::none);
    EXPECT_EQ(parsed.request.status, MSG_FAILURE);
    EXPECT_EQ(parsed.request.text, "x");
}

TEST(Wire, LedQuestionIsTwentySixBytesAndParsesToItsText) {
    Bytes datagram = build_datagram(CMD_MESSAGE_BOX, 3, text_payload("Are all LED's on?"));
    ASSERT_EQ(datagram.size(), 26u);
    ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
    ASSERT_EQ(parsed.fault, RequestFault::none);
    EXPECT_EQ(parsed.request.header.command, CMD_MESSAGE_BOX);
    EXPECT_EQ(parsed.request.header.xid, 3);
    EXPECT_EQ(parsed.request.header.length, 26);
    EXPECT_EQ(parsed.request.text, "Are all LED's on?");
}

TEST(Wire, ReplyEchoesCommandAndXidAndCountsItsPayload) {
    PKT_REQ request{CMD_GET_USB_COUNT, 0xBEEF, 8};
    Bytes reply = build_reply(request, int_payload(-2));
    EXPECT_EQ(reply, bytes_of({8, 0, 0xEF, 0xBE, 12, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
}

TEST(Wire, VideoBarsRequestCarriesWidthAndHeight) {
    Bytes payload = int_payload(800);
    Bytes height = int_payload(600);
    payload.insert(payload.end(), height.begin(), height.end());
    Bytes datagram = build_datagram(CMD_ACTIVATE_VIDEO_BARS, 9, payload);
    ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
    ASSERT_EQ(parsed.fault, RequestFault::none);
    EXPECT_EQ(parsed.request.width, 800);
    EXPECT_EQ(parsed.request.height, 600);
}

TEST(Wire, LittleEndianHelpersRoundTrip) {
    Bytes out;
    append_le32(out, -123456789);
    append_le16(out, 0xA1B2);
    EXPECT_EQ(read_le32(out.data()), -123456789);
    EXPECT_EQ(read_le16(out.data() + 4), 0xA1B2);
}

TEST(Wire, EchoOfTheLargestPayloadIsAccepted) {
    Bytes payload(PKT_BUF_LEN - PKT_HDR_LEN, 0x5A);
    Bytes datagram = build_datagram(CMD_ECHO, 1, payload);
    ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
    ASSERT_EQ(parsed.fault, RequestFault::none);
    EXPECT_EQ(parsed.request.payload, payload);
}

struct MalformedCase {
    const char* name;
    Bytes datagram;
    RequestFault fault;
};

Bytes with_length(Bytes datagram, std::int32_t length) {
    Bytes field;
    append_le32(field, length);
    std::copy(field.begin(), field.end(), datagram.begin() + 4);
    return datagram;
}

std::vector<MalformedCase> malformed_cases() {
    return {
        {"empty", {}, RequestFault::short_datagram},
        {"three bytes", bytes_of({1, 0, 0}), RequestFault::short_datagram},
        {"seven bytes", bytes_of({1, 0, 0, 0, 8, 0, 0}), RequestFault::short_datagram},
        {"length larger than received", with_length(build_datagram(CMD_GET_TIME, 0, {}), 20),
         RequestFault::lying_length},
        {"length smaller than received",
         with_length(build_datagram(CMD_ECHO, 0, text_payload("abc")), 8),
         RequestFault::lying_length},
        {"negative length", with_length(build_datagram(CMD_GET_TIME, 0, {}), -8),
         RequestFault::lying_length},
        {"length below the header", with_length(build_datagram(CMD_GET_TIME, 0, {}), 4),
         RequestFault::lying_length},
        {"code 3", build_datagram(3, 0, {}), RequestFault::unknown_code},
        {"code 11", build_datagram(11, 0, {}), RequestFault::unknown_code},
        {"code 65535", build_datagram(65535, 0, {}), RequestFault::unknown_code},
        {"question without zero byte", build_datagram(CMD_MESSAGE_BOX, 0, bytes_of({'a', 'b'})),
         RequestFault::unterminated_text},
        {"empty question payload", build_datagram(CMD_MESSAGE_BOX, 0, {}),
         RequestFault::unterminated_text},
        {"message without zero byte",
         build_datagram(CMD_POST_MESSAGE, 0, bytes_of({0, 0, 0, 0, 'a', 'b'})),
         RequestFault::unterminated_text},
        {"message with status only", build_datagram(CMD_POST_MESSAGE, 0, int_payload(0)),
         RequestFault::bad_payload_size},
        {"video bars with one integer", build_datagram(CMD_ACTIVATE_VIDEO_BARS, 0, int_payload(0)),
         RequestFault::bad_payload_size},
        {"video off without its integer", build_datagram(CMD_DEACTIVATE_VIDEO_BARS, 0, {}),
         RequestFault::bad_payload_size},
        {"time request with a payload", build_datagram(CMD_GET_TIME, 0, int_payload(1)),
         RequestFault::bad_payload_size},
        {"1501 bytes", build_datagram(CMD_ECHO, 0, Bytes(PKT_BUF_LEN - PKT_HDR_LEN + 1, 1)),
         RequestFault::oversized},
        {"65000 bytes", build_datagram(CMD_ECHO, 0, Bytes(65000, 1)), RequestFault::oversized},
    };
}

TEST(Wire, MalformedDatagramsAreClassified) {
    for (const MalformedCase& c : malformed_cases()) {
        ParsedRequest parsed = parse_request(c.datagram.data(), c.datagram.size());
        EXPECT_EQ(parsed.fault, c.fault) << c.name << ": got " << fault_name(parsed.fault);
        EXPECT_FALSE(parsed.detail.empty()) << c.name;
    }
}

TEST(Wire, TextStopsAtItsFirstZeroByte) {
    Bytes payload = bytes_of({'h', 'i', 0, 'x', 0});
    Bytes datagram = build_datagram(CMD_MESSAGE_BOX, 0, payload);
    ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
    ASSERT_EQ(parsed.fault, RequestFault::none);
    EXPECT_EQ(parsed.request.text, "hi");
}

TEST(Wire, EveryRequestOfTheTableParsesWithThePayloadItsRuleTakes) {
    for (const wire::RequestKind& kind : wire::kRequests) {
        Bytes payload;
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
                payload = int_payload(MSG_INFO);
                append_le32(payload, 0);  // an empty text, then bytes not read
                break;
            case wire::PayloadRule::video_bars:
                payload = bytes_of({0, 0, 0, 0, 0, 0, 0, 0});
                break;
        }
        const Bytes datagram = build_datagram(kind.code, 1, payload);
        const ParsedRequest parsed = parse_request(datagram.data(), datagram.size());
        EXPECT_EQ(parsed.fault, RequestFault::none)
            << kind.name << ": " << fault_name(parsed.fault) << " " << parsed.detail;
        EXPECT_EQ(command_name(kind.code), kind.name);
    }
}

TEST(Wire, CommandNamesNameKnownAndUnknownCodes) {
    EXPECT_EQ(command_name(CMD_GET_MAC_ADDRESS), "CMD_GET_MAC_ADDRESS");
    EXPECT_EQ(command_name(3), "code 3");
}

}  // namespace
}  // namespace station
