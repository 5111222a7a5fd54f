/*
 * Checks how LAN fault rules are built from a scenario, written as nft text and reported with
 * their counters. Nothing here runs nft: the tests compare strings and feed the parser a listing
 * built in memory, so they need no network namespace. A table of scenarios covers the rule text
 * and the chain each rule goes to, and one test covers the layout of the whole table. The counter
 * tests pass a listing through parse_lan_fault_counts and then lan_faults_result, as the second
 * depends on what the first leaves in its counts.
 */
#include "lan_faults.h"

#include <gtest/gtest.h>

#include <ostream>

namespace bench {
namespace {

// One scenario and the commands it must give. The commands are in evaluation order, which can
// differ from the order in the scenario text.
struct RuleCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and keep to
    // letters, digits and underscores.
    const char* name;
    const char* scenario;
    std::vector<std::string> commands;  // what lan_fault_rules gives, as nft commands
};

class FaultRules : public ::testing::TestWithParam<RuleCase> {};

// Compares full commands rather than rule texts, so that the chain chosen for a rule is checked
// along with its matches.
TEST_P(FaultRules, AreTheNftRules) {
    std::vector<std::string> commands;
    for (const LanFaultRule& rule : lan_fault_rules(parse_scenario(GetParam().scenario)))
        commands.push_back(lan_fault_command(rule));
    // The vectors are compared whole: a missing, extra or reordered rule fails. The scenario is
    // printed because the expected commands alone do not show what led to them.
    EXPECT_EQ(commands, GetParam().commands) << GetParam().scenario;
}

// Ends at the port match without a space, so what is appended starts with one. Rules with a unit
// cannot use it, as their address match comes before the port.
const char* const kTo = "add rule bridge ftbench_lan_faults to_station udp dport 8000";
const char* const kFrom = "add rule bridge ftbench_lan_faults from_station udp dport 8000";
// Stops after the chain, with a space, because a further station's rule starts with its iifname or
// oifname match, ahead of the port.
const char* const kFurther = "add rule bridge ftbench_lan_faults further_stations ";

std::string to(const std::string& rest) {
    return std::string(kTo) + rest;
}
std::string from(const std::string& rest) {
    return std::string(kFrom) + rest;
}
std::string further(const std::string& rest) {
    return std::string(kFurther) + rest;
}

// Shown by its name in test output.
void PrintTo(const RuleCase& c, std::ostream* out) {
    *out << c.name;
}

// Raw matches read "@th,offset,length" in bits, counted from the UDP header, which takes the first
// 64. The code is at packet byte 0, hence 64,16; a status at byte 8 gives 64 + 8 * 8 = 128, and
// the text after its four bytes 160. Text in a message of another code starts at 128. Numbers are
// little-endian: code 258 is 0x0102, matched as 0x0201, and status -2 as 0xfeffffff. Text keeps
// its order, eight bits a character, so "Are" is 24 bits long.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, FaultRules,
    ::testing::Values(
        RuleCase{"none", "time_limit = 5", {}},
        RuleCase{"zero_loss", "loss_to_station = 0\nloss_from_station = 0", {}},
        RuleCase{"loss_each_way",
                 "loss_from_station = 20\nloss_to_station = 50",
                 {to(" numgen random mod 100 < 50 counter drop"),
                  from(" numgen random mod 100 < 20 counter drop")}},
        RuleCase{"total_loss", "loss_to_station = 100", {to(" counter drop")}},
        RuleCase{
            "time_request", "drop = to_station code:1", {to(" @th,64,16 0x0100 counter drop")}},
        RuleCase{"failure_messages",
                 "drop = to_station code:7 status:4",
                 {to(" @th,64,16 0x0700 @th,128,32 0x04000000 counter drop")}},
        RuleCase{"status_text",
                 "drop = to_station code:7 text:\"LED's OK\"",
                 {to(" @th,64,16 0x0700 @th,160,64 0x4c45442773204f4b counter drop")}},
        RuleCase{"question_text",
                 "drop = to_station code:6 text:Are",
                 {to(" @th,64,16 0x0600 @th,128,24 0x417265 counter drop")}},
        RuleCase{"large_code_and_negative_status",
                 "drop = from_station code:258; from_station code:7 status:-2",
                 {from(" @th,64,16 0x0201 counter drop"),
                  from(" @th,64,16 0x0700 @th,128,32 0xfeffffff counter drop")}},
        RuleCase{"first_n",
                 "drop = to_station code:2 first:3",
                 {to(" @th,64,16 0x0200 numgen inc mod 4294967295 < 3 counter drop")}},
        RuleCase{"anything_first",
                 "drop = from_station first:1",
                 {from(" numgen inc mod 4294967295 < 1 counter drop")}},
        RuleCase{
            "drops_before_loss_each_way",
            "loss_to_station = 10\nloss_from_station = 30\n"
            "drop = from_station code:4; to_station code:1; to_station code:0",
            {to(" @th,64,16 0x0100 counter drop"), to(" @th,64,16 0x0000 counter drop"),
             to(" numgen random mod 100 < 10 counter drop"), from(" @th,64,16 0x0400 counter drop"),
             from(" numgen random mod 100 < 30 counter drop")}},
        RuleCase{"one_unit",
                 "drop = from_station code:0 unit:0; to_station unit:2",
                 {"add rule bridge ftbench_lan_faults to_station ip saddr 198.18.0.4 udp dport "
                  "8000 counter drop",
                  "add rule bridge ftbench_lan_faults from_station ip daddr 198.18.0.2 udp dport "
                  "8000 @th,64,16 0x0000 counter drop"}},
        // Further stations: by their port on the bridge, never by the first
        // station's loss, in the order given.
        RuleCase{"further_stations",
                 "loss_from_station = 50\n"
                 "drop = from_station code:0 station:3 unit:1 first:2; to_station station:2; "
                 "from_station station:1 code:0",
                 {from(" @th,64,16 0x0000 counter drop"),
                  from(" numgen random mod 100 < 50 counter drop"),
                  further("iifname \"station3\" ip daddr 198.18.0.3 udp dport 8000 @th,64,16 "
                          "0x0000 numgen inc mod 4294967295 < 2 counter drop"),
                  further("oifname \"station2\" udp dport 8000 counter drop")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaultRuleset, HasItsChainsOnTheBridgeHooks) {
    // Given out of chain order on purpose: the table's chain order is fixed. The second rule's
    // direction is to_station, but its further-station flag decides, so it belongs in the forward
    // chain.
    std::vector<LanFaultRule> rules = {
        {LanDirection::from_station, "udp dport 8000 counter drop"},
        {LanDirection::to_station, "oifname \"station2\" udp dport 8000 counter drop", true}};
    // The to_station chain is expected even though it has no rules.
    EXPECT_EQ(lan_fault_ruleset(rules),
              "table bridge ftbench_lan_faults {\n"
              "\tchain to_station {\n"
              "\t\ttype filter hook input priority 0; policy accept;\n"
              "\t}\n"
              "\tchain from_station {\n"
              "\t\ttype filter hook output priority 0; policy accept;\n"
              "\t\tudp dport 8000 counter drop\n"
              "\t}\n"
              "\tchain further_stations {\n"
              "\t\ttype filter hook forward priority 0; policy accept;\n"
              "\t\toifname \"station2\" udp dport 8000 counter drop\n"
              "\t}\n"
              "}\n");
}

// A listing as `nft -j list table` gives it, with one counter per rule.
std::string listing(const std::vector<std::pair<const char*, long long>>& rules) {
    nlohmann::json entries = nlohmann::json::array();
    // This entry, the table and the chains have no "rule" key, so the parser has to skip them
    // before it reaches the counters.
    entries.push_back({{"metainfo", {{"version", "1.0.6"}}}});
    entries.push_back({{"table", {{"family", "bridge"}, {"name", kLanFaultTable}}}});
    // Every chain gets the same hook here, which does no harm: the parser takes chain names from
    // the rule entries only.
    for (const char* chain : {"to_station", "from_station", "further_stations"})
        entries.push_back({{"chain", {{"name", chain}, {"hook", "input"}}}});
    for (const auto& rule : rules) {
        // The counter sits between two other expressions, so it has to be found by its key and not
        // by its place.
        nlohmann::json expressions = nlohmann::json::array();
        expressions.push_back({{"match", {{"op", "=="}, {"right", 8000}}}});
        expressions.push_back({{"counter", {{"packets", rule.second}, {"bytes", 36}}}});
        expressions.push_back({{"drop", nullptr}});
        entries.push_back({{"rule", {{"chain", rule.first}, {"expr", expressions}}}});
    }
    return nlohmann::json({{"nftables", entries}}).dump();
}

TEST(FaultCounts, AreMatchedToTheRulesOfEachChainInOrder) {
    // The texts are mere labels: counters are matched by chain and position. The listing gives
    // to_station 3 then 5, from_station 7 and further_stations 11 then 13, which go to a, b, c, d
    // and e in turn.
    std::vector<LanFaultRule> rules = {{LanDirection::to_station, "a"},
                                       {LanDirection::to_station, "b"},
                                       {LanDirection::from_station, "c"},
                                       {LanDirection::from_station, "d", true},
                                       {LanDirection::to_station, "e", true}};
    // nft lists the chains' rules in its own order of chains.
    LanFaultCounts counts = parse_lan_fault_counts(listing({{"further_stations", 11},
                                                            {"from_station", 7},
                                                            {"to_station", 3},
                                                            {"further_stations", 13},
                                                            {"to_station", 5}}),
                                                   rules);
    EXPECT_EQ(counts.problem, "");
    EXPECT_EQ(counts.dropped, (std::vector<long long>{3, 5, 7, 11, 13}));
    nlohmann::json result = lan_faults_result(rules, counts);
    // Counted by direction, whichever station's.
    EXPECT_EQ(result["dropped_to_station"], 3 + 5 + 13);
    // Rule d sits in the further_stations chain but drops datagrams from a station, so its 11
    // counts here.
    EXPECT_EQ(result["dropped_from_station"], 7 + 11);
    EXPECT_EQ(result["dropped_by_rule"], nlohmann::json::array({3, 5, 7, 11, 13}));
    EXPECT_EQ(result["rules"][2], "add rule bridge ftbench_lan_faults from_station c");
    EXPECT_EQ(result["rules"][3], "add rule bridge ftbench_lan_faults further_stations d");
    EXPECT_FALSE(result.contains("counter_problem"));
}

TEST(FaultCounts, MissingOrUnreadableAreAProblemNotNumbers) {
    std::vector<LanFaultRule> rules = {{LanDirection::to_station, "a"},
                                       {LanDirection::from_station, "b"}};
    // The first listing is valid but has no counter for rule b; the second is not JSON at all.
    for (const std::string& text : {listing({{"to_station", 1}}), std::string("Error: no table")}) {
        LanFaultCounts counts = parse_lan_fault_counts(text, rules);
        // Also holds for the first listing, where rule a's count had already been read: a partial
        // list is cleared, since it could pass for a full one.
        EXPECT_TRUE(counts.dropped.empty()) << text;
        EXPECT_NE(counts.problem, "") << text;
        nlohmann::json result = lan_faults_result(rules, counts);
        EXPECT_EQ(result["dropped_to_station"], nullptr);
        EXPECT_EQ(result["dropped_by_rule"], nullptr);
        EXPECT_EQ(result["counter_problem"], counts.problem);
        // The commands are still reported when the counts are not.
        EXPECT_EQ(result["rules"].size(), 2u);
    }
}

TEST(FaultCounts, NoRulesIsNoResult) {
    // With no rules the counts match in number, zero and zero, so only the check for empty rules
    // keeps totals of 0 from being reported.
    EXPECT_EQ(lan_faults_result({}, LanFaultCounts{}), nullptr);
}

}  // namespace
}  // namespace bench
