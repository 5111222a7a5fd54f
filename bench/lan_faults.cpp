#include "lan_faults.h"

#include <cstdio>
#include <iterator>
#include <stdexcept>

#include "netns/testbed.h"
#include "posix/process.h"
#include "protocol/codes.h"
#include "protocol/header.h"
#include "protocol/payloads.h"

namespace bench {
namespace {

constexpr int kPortBits = 64;  // the UDP header before the packet
// Offsets in the packet: the payload (a status message's status) after the
// header, a status message's text after its status.
constexpr int kPayloadOffset = static_cast<int>(wire::header_size);
constexpr int kStatusOffset = kPayloadOffset;
constexpr int kStatusTextOffset = kPayloadOffset + static_cast<int>(wire::status_text_offset);
constexpr int kStatusCode = wire::post_message;
// numgen inc counts up to this and wraps: far beyond any run's datagrams.
constexpr unsigned long kCounterModulus = 4294967295UL;

// "0x" and the bytes in the order they are on the wire.
std::string hex_bytes(const std::string& bytes) {
    std::string text = "0x";
    // Two digits and the terminating null.
    char pair[3];
    for (char c : bytes) {
        // Without the cast a byte from 0x80 up could be sign-extended where char is signed, and
        // its first two digits would be "ff".
        std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        text += pair;
    }
    return text;
}

// A header's command field as its bytes on the wire.
std::string code_bytes(int code) {
    unsigned char bytes[2];
    wire::put_uint16_le(bytes, static_cast<std::uint16_t>(code));
    return std::string(bytes, bytes + sizeof bytes);
}

// A payload's int32 as its bytes on the wire.
std::string int32_bytes(std::int32_t value) {
    unsigned char bytes[4];
    wire::put_int32_le(bytes, value);
    return std::string(bytes, bytes + sizeof bytes);
}

// Datagrams to the port both sides listen on.
std::string to_host_port() {
    return "udp dport " + std::to_string(wire::host_port);
}

// A raw match of the bytes at a packet offset (after the UDP header).
std::string payload_match(int packet_offset, const std::string& bytes) {
    // Offset and length are both in bits. A four-byte status at packet offset 8 gives 64 + 8 * 8 =
    // 128 and 8 * 4 = 32, so " @th,128,32 ...". The leading space lets matches be appended one
    // after another.
    return " @th," + std::to_string(kPortBits + 8 * packet_offset) + "," +
           std::to_string(8 * bytes.size()) + " " + hex_bytes(bytes);
}

std::string drop_rule_text(const LanDrop& drop) {
    const bool to_station = drop.direction == LanDirection::to_station;
    std::string text;
    // A further station's port on the bridge: where its datagrams come in,
    // where the units' go out to it.
    if (drop.station.value_or(1) > 1)
        text += std::string(to_station ? "oifname" : "iifname") + " \"" +
                netns::further_station_name(*drop.station) + "\" ";
    if (drop.unit)
        text += std::string(to_station ? "ip saddr " : "ip daddr ") +
                netns::appliance_address(*drop.unit) + " ";
    text += to_host_port();
    if (drop.code)
        text += payload_match(0, code_bytes(*drop.code));
    if (drop.status)
        text += payload_match(kStatusOffset, int32_bytes(*drop.status));
    if (!drop.text.empty())
        text +=
            payload_match(drop.code == kStatusCode ? kStatusTextOffset : kPayloadOffset, drop.text);
    // Evaluated only once the conditions before it matched: it counts the matches.
    if (drop.first)
        text += " numgen inc mod " + std::to_string(kCounterModulus) + " < " +
                std::to_string(*drop.first);
    return text + " counter drop";
}

std::string loss_rule_text(int percent) {
    // nft refuses "< 100" against values 0 to 99: a total loss is a plain drop.
    if (percent >= 100)
        return to_host_port() + " counter drop";
    return to_host_port() + " numgen random mod 100 < " + std::to_string(percent) + " counter drop";
}

// The table's chains, in the order of the listing it is loaded from.
struct Chain {
    const char* name;
    const char* hook;
};
constexpr Chain kChains[] = {
    {"to_station", "input"}, {"from_station", "output"}, {"further_stations", "forward"}};

size_t chain_index(const LanFaultRule& rule) {
    if (rule.further_station)
        return 2;
    return rule.direction == LanDirection::to_station ? 0 : 1;
}

}  // namespace

const char* lan_fault_chain(const LanFaultRule& rule) {
    return kChains[chain_index(rule)].name;
}

std::vector<LanFaultRule> lan_fault_rules(const Scenario& scenario) {
    std::vector<LanFaultRule> rules;
    for (LanDirection direction : {LanDirection::to_station, LanDirection::from_station}) {
        for (const LanDrop& drop : scenario.drops) {
            if (drop.direction == direction && drop.station.value_or(1) == 1)
                rules.push_back({direction, drop_rule_text(drop)});
        }
        int loss = direction == LanDirection::to_station ? scenario.loss_to_station
                                                         : scenario.loss_from_station;
        if (loss > 0)
            rules.push_back({direction, loss_rule_text(loss)});
    }
    for (const LanDrop& drop : scenario.drops) {
        if (drop.station.value_or(1) > 1)
            rules.push_back({drop.direction, drop_rule_text(drop), true});
    }
    return rules;
}

std::string lan_fault_command(const LanFaultRule& rule) {
    return std::string("add rule bridge ") + kLanFaultTable + " " + lan_fault_chain(rule) + " " +
           rule.text;
}

std::string lan_fault_ruleset(const std::vector<LanFaultRule>& rules) {
    std::string text = std::string("table bridge ") + kLanFaultTable + " {\n";
    for (size_t chain = 0; chain < std::size(kChains); ++chain) {
        text += std::string("\tchain ") + kChains[chain].name + " {\n";
        text += std::string("\t\ttype filter hook ") + kChains[chain].hook +
                " priority 0; policy accept;\n";
        for (const LanFaultRule& rule : rules) {
            if (chain_index(rule) == chain)
                text += "\t\t" + rule.text + "\n";
        }
        text += "\t}\n";
    }
    return text + "}\n";
}

void apply_lan_faults(const std::string& netns, const std::vector<LanFaultRule>& rules) {
    os::ProcessOutput loaded =
        os::run_process({"ip", "netns", "exec", netns, "nft", lan_fault_ruleset(rules)});
    if (loaded.status != 0)
        throw std::runtime_error("nft refused the LAN fault rules (status " +
                                 std::to_string(loaded.status) + "): " + loaded.err + loaded.out);
}

LanFaultCounts parse_lan_fault_counts(const std::string& nft_json,
                                      const std::vector<LanFaultRule>& rules) {
    LanFaultCounts counts;
    nlohmann::json listing = nlohmann::json::parse(nft_json, nullptr, false);
    if (listing.is_discarded() || !listing.contains("nftables") ||
        !listing["nftables"].is_array()) {
        counts.problem = "nft's listing is not JSON: " + nft_json.substr(0, 200);
        return counts;
    }
    // The counters of each chain's rules, in the chain's order.
    std::vector<long long> by_chain[std::size(kChains)];
    for (const nlohmann::json& entry : listing["nftables"]) {
        if (!entry.contains("rule"))
            continue;
        const nlohmann::json& rule = entry["rule"];
        std::string chain = rule.value("chain", "");
        long long packets = -1;
        for (const nlohmann::json& expression : rule.value("expr", nlohmann::json::array())) {
            if (expression.contains("counter"))
                packets = expression["counter"].value("packets", -1LL);
        }
        for (size_t index = 0; index < std::size(kChains); ++index) {
            if (chain == kChains[index].name)
                by_chain[index].push_back(packets);
        }
    }
    size_t next[std::size(kChains)] = {};
    for (const LanFaultRule& rule : rules) {
        size_t chain = chain_index(rule);
        if (next[chain] >= by_chain[chain].size() || by_chain[chain][next[chain]] < 0) {
            counts.problem = std::string("no counter for a rule of chain ") +
                             lan_fault_chain(rule) + " in nft's listing";
            counts.dropped.clear();
            return counts;
        }
        counts.dropped.push_back(by_chain[chain][next[chain]++]);
    }
    return counts;
}

LanFaultCounts read_lan_fault_counts(const std::string& netns,
                                     const std::vector<LanFaultRule>& rules) {
    // Counts that cannot be read are a problem the result names, never a lost result.
    os::ProcessOutput listed;
    try {
        listed = os::run_process(
            {"ip", "netns", "exec", netns, "nft", "-j", "list", "table", "bridge", kLanFaultTable});
    } catch (const std::runtime_error& error) {
        listed.err = error.what();
    }
    if (listed.status != 0) {
        LanFaultCounts counts;
        counts.problem = "nft -j list table: status " + std::to_string(listed.status) + ": " +
                         listed.err + listed.out;
        return counts;
    }
    return parse_lan_fault_counts(listed.out, rules);
}

nlohmann::json lan_faults_result(const std::vector<LanFaultRule>& rules,
                                 const LanFaultCounts& counts) {
    if (rules.empty())
        return nullptr;
    nlohmann::json result;
    nlohmann::json commands = nlohmann::json::array();
    for (const LanFaultRule& rule : rules)
        commands.push_back(lan_fault_command(rule));
    result["rules"] = commands;
    // Null rather than 0, so that counters nobody could read don't pass for a run without drops.
    if (counts.dropped.size() != rules.size()) {
        result["dropped_to_station"] = nullptr;
        result["dropped_from_station"] = nullptr;
        result["dropped_by_rule"] = nullptr;
        result["counter_problem"] = counts.problem;
        return result;
    }
    long long to_station = 0;
    long long from_station = 0;
    // The conditional picks which sum to add to; index i means the same rule in both vectors.
    for (size_t i = 0; i < rules.size(); ++i)
        (rules[i].direction == LanDirection::to_station ? to_station : from_station) +=
            counts.dropped[i];
    result["dropped_to_station"] = to_station;
    result["dropped_from_station"] = from_station;
    result["dropped_by_rule"] = counts.dropped;
    return result;
}

}  // namespace bench
