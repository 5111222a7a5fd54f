#pragma once
// Faults on the bench's LAN: random loss and drops by content of the datagrams
// to UDP port 8000, as an nftables table in the station's namespace. Two chains
// sit on the bridge's own input and output hooks, so they see exactly the
// datagrams the first station itself receives and sends: traffic bridged
// between other ports (unit to unit, unit to a further station) passes them
// untouched, and a reply dropped on the way out is lost silently, as on a wire
// (a drop on the IP output hook would fail the host's send with EPERM instead).
// Drops aimed at a further station sit on the bridge's forward hook, matched
// by that station's port.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scenario.h"

namespace bench {

// The table's name (bridge family) in the station's namespace.
inline constexpr const char* kLanFaultTable = "ftbench_lan_faults";

// One rule of the table: its direction, whether it is aimed at a further
// station, and its text as nft reads it.
struct LanFaultRule {
    LanDirection direction = LanDirection::to_station;
    std::string text;  // e.g. "udp dport 8000 @th,64,16 0x0100 counter drop"
    bool further_station = false;
};

// The chain of a rule: to_station (hook input) or from_station (hook output)
// for the first station, further_stations (hook forward) for the others.
const char* lan_fault_chain(const LanFaultRule& rule);

// The rules for the scenario's loss and drop keys, in the order they are
// evaluated: each direction's drop items as given, then its random loss.
// Empty when the scenario has no LAN faults.
std::vector<LanFaultRule> lan_fault_rules(const Scenario& scenario);

// The rule as an nft command: "add rule bridge ftbench_lan_faults CHAIN TEXT".
std::string lan_fault_command(const LanFaultRule& rule);

// The whole table with its three chains and the rules, as nft reads it.
std::string lan_fault_ruleset(const std::vector<LanFaultRule>& rules);

// Loads the table into the network namespace netns (nft run there). Throws
// std::runtime_error with nft's message when it refuses.
void apply_lan_faults(const std::string& netns, const std::vector<LanFaultRule>& rules);

// How many datagrams each rule dropped.
struct LanFaultCounts {
    std::vector<long long> dropped;  // one per rule, in order; empty when not read
    std::string problem;             // why they could not be read; empty when they were
};

// The counters from the output of `nft -j list table bridge ftbench_lan_faults`,
// the rules of each chain matched in order to those given.
LanFaultCounts parse_lan_fault_counts(const std::string& nft_json,
                                      const std::vector<LanFaultRule>& rules);

// Reads the counters of the table in netns.
LanFaultCounts read_lan_fault_counts(const std::string& netns,
                                     const std::vector<LanFaultRule>& rules);

// The result's "lan_faults": "rules" (nft commands), "dropped_to_station",
// "dropped_from_station" and "dropped_by_rule" (null, with "counter_problem",
// when the counters could not be read). Null when there are no rules.
nlohmann::json lan_faults_result(const std::vector<LanFaultRule>& rules,
                                 const LanFaultCounts& counts);

}  // namespace bench
