/*
 * Compares the log line for one datagram with the JSON expected of it. Datagrams are built with
 * make_datagram, or byte by byte where the header must be wrong or incomplete. The line is parsed
 * before the comparison, so a missing, extra or changed field fails while the order of the fields
 * does not matter. A separate test feeds in text that is not valid UTF-8.
 */
#include "request_log.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/datagram.h"

namespace peer {
namespace {

using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Appends the text and its closing zero byte. The head is taken by value, so the caller's bytes
// are not changed.
Bytes with_text(Bytes head, const std::string& text) {
    head.insert(head.end(), text.begin(), text.end());
    head.push_back(0);
    return head;
}

// The event supplies from, to, duplicate and replied, and the remaining expected fields follow
// from the datagram's bytes.
struct LogCase {
    const char* name;
    Bytes datagram;
    RequestEvent event;
    json expected;
};

// Test names and failure reports show the case by its name.
void PrintTo(const LogCase& c, std::ostream* out) {
    *out << c.name;
}

// Length is what the header claims and size is what was received. The post message has 8 bytes of
// header, 4 of status, 15 of text and a zero byte, so both are 28, or 1c in the hexadecimal bytes.
// The lying header claims 50 with 8 bytes present: its fields are still logged, next to malformed.
// Three bytes hold no header, so command, xid and length are left out.
const LogCase kLogCases[] = {
    {"discovery_broadcast",
     wire::make_datagram(0, 0, {}),
     {"198.18.0.2:40000", "255.255.255.255", false, true},
     {{"from", "198.18.0.2:40000"},
      {"to", "255.255.255.255"},
      {"command", 0},
      {"xid", 0},
      {"length", 8},
      {"size", 8},
      {"bytes", "0000000008000000"},
      {"duplicate", false},
      {"replied", true}}},
    {"post_message_has_status_and_text",
     wire::make_datagram(7, 3, with_text({4, 0, 0, 0}, "LED TEST FAILED")),
     {"198.18.0.2:40001", "198.18.0.1", false, true},
     {{"from", "198.18.0.2:40001"},
      {"to", "198.18.0.1"},
      {"command", 7},
      {"xid", 3},
      {"length", 28},
      {"size", 28},
      {"bytes", "070003001c000000040000004c45442054455354204641494c454400"},
      {"duplicate", false},
      {"replied", true},
      {"status", 4},
      {"text", "LED TEST FAILED"}}},
    {"message_box_has_text",
     wire::make_datagram(6, 9, with_text({}, "Are all LED's on?")),
     {"198.18.0.2:40002", "198.18.0.1", true, false},
     {{"from", "198.18.0.2:40002"},
      {"to", "198.18.0.1"},
      {"command", 6},
      {"xid", 9},
      {"length", 26},
      {"size", 26},
      {"bytes", "060009001a00000041726520616c6c204c45442773206f6e3f00"},
      {"duplicate", true},
      {"replied", false},
      {"text", "Are all LED's on?"}}},
    {"text_without_zero_byte_ends_at_datagram",
     wire::make_datagram(6, 1, {'a', 'b'}),
     {"a:1", "b", false, true},
     {{"from", "a:1"},
      {"to", "b"},
      {"command", 6},
      {"xid", 1},
      {"length", 10},
      {"size", 10},
      {"bytes", "060001000a0000006162"},
      {"duplicate", false},
      {"replied", true},
      {"text", "ab"}}},
    {"short_post_has_no_status",
     wire::make_datagram(7, 2, {4, 0}),
     {"a:1", "b", false, true},
     {{"from", "a:1"},
      {"to", "b"},
      {"command", 7},
      {"xid", 2},
      {"length", 10},
      {"size", 10},
      {"bytes", "070002000a0000000400"},
      {"duplicate", false},
      {"replied", true}}},
    {"lying_length_is_malformed",
     Bytes{1, 0, 2, 0, 50, 0, 0, 0},
     {"a:1", "b", false, false},
     {{"from", "a:1"},
      {"to", "b"},
      {"command", 1},
      {"xid", 2},
      {"length", 50},
      {"size", 8},
      {"bytes", "0100020032000000"},
      {"duplicate", false},
      {"replied", false},
      {"malformed", true}}},
    {"too_short_is_malformed_without_header",
     Bytes{1, 0, 2},
     {"a:1", "b", false, false},
     {{"from", "a:1"},
      {"to", "b"},
      {"size", 3},
      {"bytes", "010002"},
      {"duplicate", false},
      {"replied", false},
      {"malformed", true}}},
};

class RequestLog : public testing::TestWithParam<LogCase> {};

TEST_P(RequestLog, IsOneJsonLineWithTheRequestsFields) {
    const LogCase& c = GetParam();
    const std::string line = format_request_log(c.event, c.datagram.data(), c.datagram.size());
    // A line feed inside the record would split it in two for a reader that takes one line per
    // request.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(json::parse(line), c.expected) << line;
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestLog, testing::ValuesIn(kLogCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RequestLogText, BytesThatAreNotUtf8DoNotStopTheLog) {
    // 0xFF and 0xFE cannot occur in UTF-8, and a plain dump of such text would throw.
    const Bytes datagram = wire::make_datagram(6, 1, {0xFF, 0xFE, 'x', 0});
    const std::string line =
        format_request_log({"a:1", "b", false, true}, datagram.data(), datagram.size());
    const json parsed = json::parse(line);
    // Each bad byte becomes its own U+FFFD, written EF BF BD in UTF-8, and the valid x behind them
    // is kept.
    EXPECT_EQ(parsed["text"], "\xEF\xBF\xBD\xEF\xBF\xBDx");
}

}  // namespace
}  // namespace peer
