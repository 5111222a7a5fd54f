/*
 * Checks the helpers that turn a host log and a bench result into comparable lists. A table of
 * expected and actual message lists drives messages_match through one parameterised test, while
 * hand-written JSON feeds the log and tool-call helpers. The host log test also relies on
 * messages_match to judge what host_messages returned.
 */
#include "host_view.h"

#include <gtest/gtest.h>

namespace systemtests {
namespace {

using nlohmann::json;

struct MatchCase {
    const char* name;
    std::vector<HostMessage> expected;
    std::vector<HostMessage> actual;
    bool match;
};

void PrintTo(const MatchCase& c, std::ostream* out) {
    *out << c.name;
}

const HostMessage kA = {0, "A", false};
const HostMessage kB = {4, "B", false};
const HostMessage kC = {2, "C", false};
// Equal to kB but for the flag, so a case using it tests the optional rule alone.
const HostMessage kMaybeB = {4, "B", true};

// Rows give name, expected, actual and verdict. In the last row the optional B accounts for one of
// the two B messages received; the second has nothing left to match, so the verdict is false.
const MatchCase kMatchCases[] = {
    {"same", {kA, kB, kC}, {kA, kB, kC}, true},
    {"both_empty", {}, {}, true},
    {"other_order", {kA, kB, kC}, {kA, kC, kB}, false},
    {"one_missing", {kA, kB, kC}, {kA, kC}, false},
    {"one_extra", {kA, kC}, {kA, kB, kC}, false},
    {"other_status", {kA}, {{4, "A", false}}, false},
    {"other_text", {kA}, {{0, "A ", false}}, false},
    {"optional_present", {kA, kMaybeB, kC}, {kA, kB, kC}, true},
    {"optional_absent", {kA, kMaybeB, kC}, {kA, kC}, true},
    {"optional_does_not_hide_extra", {kA, kMaybeB}, {kA, kB, kB}, false},
};

class MessagesMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(MessagesMatch, ComparesInOrder) {
    EXPECT_EQ(messages_match(GetParam().expected, GetParam().actual), GetParam().match);
}

INSTANTIATE_TEST_SUITE_P(Cases, MessagesMatch, testing::ValuesIn(kMatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostLog, MessagesAndCodesLeaveRepeatsOut) {
    const std::vector<json> log = {
        {{"command", 0}, {"duplicate", false}},
        {{"command", 0}, {"duplicate", true}},
        {{"command", 7}, {"duplicate", false}, {"status", 1}, {"text", "T"}},
        {{"command", 7}, {"duplicate", true}, {"status", 1}, {"text", "T"}},
        {{"size", 3}, {"malformed", true}, {"duplicate", false}},
        {{"command", 6}, {"duplicate", false}, {"text", "Q"}},
        {{"command", 7}, {"duplicate", false}, {"status", 2}, {"text", "E"}},
    };
    // Repeats are told by the duplicate flag, not by equal codes: the two separate 7s both stay.
    // The malformed entry has no command and adds no code.
    EXPECT_EQ(request_codes(log), (std::vector<int>{0, 7, 6, 7}));
    const std::vector<HostMessage> messages = host_messages(log);
    EXPECT_TRUE(messages_match({{1, "T", false}, {2, "E", false}}, messages)) << describe(messages);
}

TEST(BenchResult, ToolCallsByName) {
    const json result = {{"tools", json::array({
                                       {{"tool", "date"}, {"argv", {"date", "0308091305"}}},
                                       {{"tool", "eeprom"}, {"argv", {"eeprom", "-m", "x"}}},
                                       {{"tool", "date"}, {"argv", {"date"}}},
                                   })}};
    EXPECT_EQ(tool_calls(result, "date"),
              (std::vector<std::vector<std::string>>{{"date", "0308091305"}, {"date"}}));
    EXPECT_TRUE(tool_calls(result, "reboot").empty());
    EXPECT_EQ(tool_names(result), (std::vector<std::string>{"date", "eeprom", "date"}));
    // A result without a tools key counts as no calls.
    EXPECT_TRUE(tool_names(json::object()).empty());
}

}  // namespace
}  // namespace systemtests
