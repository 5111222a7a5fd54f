/*
 * Checks build_reply, is_well_formed_request and format_host_time in memory, with no socket or
 * clock. The checks are mainly rows of tables: a script's text is parsed, a request is built with
 * wire::make_datagram, and the bytes that come back are compared with the expected ones.
 * Single-reply cases start from a fresh PeerState, while the message box sequences carry one state
 * through several questions. The last Replies test walks the protocol's own request table instead,
 * so a request added there is tried here as well.
 */
#include "reply.h"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/codes.h"
#include "protocol/datagram.h"
#include "protocol/requests.h"
#include "test_bytes.h"

namespace peer {
namespace {

using test_bytes::Bytes;
using test_bytes::int_bytes;
using test_bytes::text_bytes;

// Lays out a status message as request_log.cpp reads it: four bytes of status, then the text.
Bytes post_payload(std::int32_t status, const std::string& text) {
    Bytes bytes = int_bytes(status);
    const Bytes tail = text_bytes(text);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

// Position-dependent bytes, so a shifted or cut echo would differ. Values wrap at 256: a size of
// 300 gives 0 to 255 and then 0 to 43.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 256);
    return bytes;
}

// size must be at least 1, since the first byte is indexed. A size of 5 gives 0xFF, 1, 2, 3, 4.
Bytes damaged_pattern(std::size_t size) {
    Bytes bytes = pattern(size);
    bytes[0] ^= 0xFF;
    return bytes;
}

// Fixed values make the automatic discover and time answers predictable.
const ReplyContext kContext{"198.18.0.1", "202612202305.07"};

struct ReplyCase {
    const char* name;
    const char* script;
    std::uint16_t command;
    Bytes request_payload;
    std::optional<Bytes> reply_payload;  // nothing: no reply
};

// Test names and failure reports show the case by its name.
void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

// An empty script keeps the defaults of PeerScript. A header-only reply is written Bytes{} because
// a bare {} in the last place would make an empty optional, which means no reply. Codes 3 and 11
// have no row in the answer table, so their requests are well formed and still stay unanswered.
const ReplyCase kReplyCases[] = {
    {"discover_auto_is_own_address", "", wire::discover_host, {}, text_bytes("198.18.0.1")},
    {"discover_text", "discover = 10.0.0.x", wire::discover_host, {}, text_bytes("10.0.0.x")},
    {"discover_silent", "discover = silent", wire::discover_host, {}, std::nullopt},
    {"time_default_is_current_time", "", wire::get_time, {}, text_bytes("202612202305.07")},
    {"time_text", "time = 0102030405", wire::get_time, {}, text_bytes("0102030405")},
    {"time_silent", "time = silent", wire::get_time, {}, std::nullopt},
    {"version_default", "", wire::get_flash_version, {}, text_bytes("1.0.0")},
    {"version_trailing_blank",
     "version = \"1.2.3 \"",
     wire::get_flash_version,
     {},
     text_bytes("1.2.3 ")},
    {"version_silent", "version = silent", wire::get_flash_version, {}, std::nullopt},
    {"mac_default_is_empty_text", "", wire::get_mac_address, {}, Bytes{0}},
    {"mac_address",
     "mac = 02:00:5e:00:53:01",
     wire::get_mac_address,
     {},
     text_bytes("02:00:5e:00:53:01")},
    {"mac_nopayload", "mac = nopayload", wire::get_mac_address, {}, Bytes{}},
    {"mac_silent", "mac = silent", wire::get_mac_address, {}, std::nullopt},
    {"message_box_default_yes", "", wire::message_box, text_bytes("Are all LED's on?"),
     int_bytes(6)},
    {"message_box_no", "message_box = 7", wire::message_box, text_bytes("Q"), int_bytes(7)},
    {"message_box_silent", "message_box = silent", wire::message_box, text_bytes("Q"),
     std::nullopt},
    {"post_reply_is_zero", "", wire::post_message, post_payload(4, "x"), int_bytes(0)},
    {"post_silent", "post = silent", wire::post_message, post_payload(0, "x"), std::nullopt},
    {"echo_correct", "", wire::echo, pattern(300), pattern(300)},
    {"echo_correct_size_0", "", wire::echo, {}, Bytes{}},
    {"echo_damage_first", "echo = damage-first", wire::echo, pattern(5), damaged_pattern(5)},
    {"echo_damage_first_size_0", "echo = damage-first", wire::echo, {}, Bytes{}},
    {"echo_empty", "echo = empty", wire::echo, pattern(5), Bytes{}},
    {"echo_silent", "echo = silent", wire::echo, pattern(5), std::nullopt},
    {"usb_default", "", wire::get_usb_count, {}, int_bytes(2)},
    {"usb_scripted", "usb = 5", wire::get_usb_count, {}, int_bytes(5)},
    {"bars_default", "", wire::activate_video_bars, Bytes(8, 0), int_bytes(4)},
    {"bars_scripted", "bars = 80", wire::activate_video_bars, Bytes(8, 0), int_bytes(80)},
    {"deactivate_default", "", wire::deactivate_video_bars, int_bytes(0), int_bytes(0)},
    {"deactivate_scripted", "deactivate = -3", wire::deactivate_video_bars, int_bytes(0),
     int_bytes(-3)},
    {"unused_code_3", "", 3, {}, std::nullopt},
    {"unknown_code_11", "", 11, {}, std::nullopt},
};

class Replies : public testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, EchoCommandAndXidAroundTheScriptedPayload) {
    const ReplyCase& c = GetParam();
    const PeerScript script = parse_peer_script(c.script);
    // State is new to each case, so a message box case sees the script's first entry.
    PeerState state;
    const Bytes request = wire::make_datagram(c.command, 0x1234, c.request_payload);
    const auto reply = build_reply(script, state, kContext, request.data(), request.size());
    if (!c.reply_payload) {
        EXPECT_FALSE(reply) << "a reply was sent";
        return;
    }
    ASSERT_TRUE(reply) << "no reply";
    // Comparing the whole datagram covers command, xid and length field along with the payload.
    EXPECT_EQ(*reply, wire::make_datagram(c.command, 0x1234, *c.reply_payload));
}

// GoogleTest needs names that are unique and made of letters, digits and underscores; the case
// names keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, Replies, testing::ValuesIn(kReplyCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct AnswerSequenceCase {
    const char* name;
    const char* script;
    std::vector<std::optional<std::int32_t>> answers;  // to successive questions
};

// Test names and failure reports show the case by its name.
void PrintTo(const AnswerSequenceCase& c, std::ostream* out) {
    *out << c.name;
}

// Each list asks more often than the script has entries, to show the last entry repeating, whether
// it is a number or silence. Three entries asked five times give 7, 6, 9, 9, 9.
const AnswerSequenceCase kAnswerSequences[] = {
    {"default_always_yes", "", {6, 6, 6}},
    {"in_order_last_repeats", "message_box = 7, 6, 9", {7, 6, 9, 9, 9}},
    {"silent_then_yes", "message_box = silent, 6", {std::nullopt, 6, 6}},
    {"yes_then_silent", "message_box = 6, silent", {6, std::nullopt, std::nullopt}},
};

class MessageBoxAnswers : public testing::TestWithParam<AnswerSequenceCase> {};

TEST_P(MessageBoxAnswers, FollowTheScriptInOrder) {
    const PeerScript script = parse_peer_script(GetParam().script);
    // One state for the whole sequence: its count is what moves the answers along. The xid differs
    // per question, but build_reply keeps no memory of requests, so it plays no part in the
    // choice.
    PeerState state;
    std::uint16_t xid = 0;
    for (const auto& expected : GetParam().answers) {
        const Bytes request = wire::make_datagram(wire::message_box, xid++, text_bytes("Q?"));
        const auto reply = build_reply(script, state, kContext, request.data(), request.size());
        if (!expected) {
            EXPECT_FALSE(reply) << "question " << xid;
            continue;
        }
        ASSERT_TRUE(reply) << "question " << xid;
        ASSERT_EQ(reply->size(), wire::header_size + 4);
        EXPECT_EQ(wire::get_int32_le(reply->data() + wire::header_size), *expected)
            << "question " << xid;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageBoxAnswers, testing::ValuesIn(kAnswerSequences),
                         [](const auto& info) { return std::string(info.param.name); });

struct MalformedCase {
    const char* name;
    Bytes datagram;
};

// Test names and failure reports show the case by its name.
void PrintTo(const MalformedCase& c, std::ostream* out) {
    *out << c.name;
}

// Bytes 4 to 7 are the length field, lowest byte first, and a header takes 8 bytes. Besides the
// empty datagram, the cases are one byte short of a header, a length of 7, a length of 9 over 8
// bytes received, a length of 8 over 9 bytes, and a length of -1.
const MalformedCase kMalformed[] = {
    {"empty", {}},
    {"seven_bytes", {1, 0, 0, 0, 8, 0, 0}},
    {"length_below_header", {1, 0, 0, 0, 7, 0, 0, 0}},
    {"length_beyond_datagram", {1, 0, 0, 0, 9, 0, 0, 0}},
    {"length_short_of_datagram", {1, 0, 0, 0, 8, 0, 0, 0, 0xAA}},
    {"negative_length", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
};

class MalformedRequest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedRequest, GetsNoReplyAndUsesNoAnswer) {
    const PeerScript script;
    PeerState state;
    const Bytes& datagram = GetParam().datagram;
    EXPECT_FALSE(is_well_formed_request(datagram.data(), datagram.size()));
    EXPECT_FALSE(build_reply(script, state, kContext, datagram.data(), datagram.size()));
    EXPECT_EQ(state.message_boxes_answered, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedRequest, testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

// A payload each rule of the protocol's table takes.
Bytes payload_by_rule(wire::PayloadRule rule) {
    switch (rule) {
        case wire::PayloadRule::none:
            return {};
        case wire::PayloadRule::any:
            return pattern(5);
        case wire::PayloadRule::text:
            return text_bytes("Q?");
        case wire::PayloadRule::int32:
            return int_bytes(0);
        case wire::PayloadRule::status_message:
            return post_payload(0, "x");
        case wire::PayloadRule::video_bars:
            return Bytes(8, 0);
    }
    return {};
}

// A plain test beside the parameterized ones, which GoogleTest lists under Cases/Replies. It
// relies on the default script leaving no request silent.
TEST(Replies, EveryRequestOfTheProtocolGetsAReplyOfItsShape) {
    const PeerScript script;
    for (const wire::RequestKind& kind : wire::kRequests) {
        PeerState state;
        const Bytes payload = payload_by_rule(kind.payload);
        const Bytes request = wire::make_datagram(kind.code, 0x1234, payload);
        const auto reply = build_reply(script, state, kContext, request.data(), request.size());
        ASSERT_TRUE(reply) << kind.name << ": no reply";
        ASSERT_GE(reply->size(), wire::header_size) << kind.name;
        // Command and xid are 16 bits each and fill the first four bytes. The length field is left
        // out, as it differs when the reply's payload has another size.
        EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 4),
                  Bytes(request.begin(), request.begin() + 4))
            << kind.name << ": command and xid";
        const Bytes answer(reply->begin() + wire::header_size, reply->end());
        switch (kind.reply) {
            case wire::ReplyShape::text:
                // The closing zero byte counts towards the capacity. Testing for empty first keeps
                // back() off an empty vector.
                EXPECT_TRUE(!answer.empty() && answer.back() == 0 &&
                            answer.size() <= kind.reply_capacity)
                    << kind.name << ": " << answer.size() << " bytes, not a text that fits";
                break;
            case wire::ReplyShape::echo:
                EXPECT_EQ(answer, payload) << kind.name;
                break;
            case wire::ReplyShape::integer:
                EXPECT_EQ(answer.size(), kind.reply_capacity) << kind.name;
                break;
        }
    }
}

TEST(HostTime, IsTheDateArgumentFormInUtc) {
    EXPECT_EQ(format_host_time(0), "197001010000.00");
    // 1798760707 is 893 seconds before the year 2027 begins in UTC, that is 23:45:07 on the last
    // day of 2026.
    EXPECT_EQ(format_host_time(1798760707), "202612312345.07");
}

}  // namespace
}  // namespace peer
