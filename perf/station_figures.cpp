/*
 * Judges and measures load rounds against one or several stations. A plain round's bench result,
 * station records, station figures and wire capture are held against one another, and each
 * mismatch becomes a line in a list of problems. A round with kills has looser rules: facts about
 * units and pool are collected first, and the records and wire answers are then checked against
 * them. The figures functions turn the same round output into Figures, for one round, for several
 * stations together or as medians over rounds, and the table functions print rows of them.
 */
#include "station_figures.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include "protocol/codes.h"

namespace station_load {
namespace {

// A missing key, a value that is not a number and an object that is none all read as 0, which is
// why callers divide only after testing for more than 0.
double number_or_zero(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_number())
        return 0;
    return object[key].get<double>();
}

// A string comes back without quotes and any other value as its JSON text, so null becomes "null"
// and 3 becomes "3". The result serves both in messages and as a map key.
std::string text_of(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The units of a result: its "units", or the result itself for a run of one unit.
nlohmann::json units_of(const nlohmann::json& result) {
    // Null tells the callers that there is no result: they test is_array() before they loop.
    if (!result.is_object())
        return nullptr;
    if (result.contains("units"))
        return result["units"];
    // The single unit is wrapped in an array so that callers loop over one unit and over many in
    // the same way.
    return nlohmann::json::array({result});
}

// The parts joined into one text.
std::string joined(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string& part : parts)
        text += part;
    return text;
}

constexpr const char* kFactoryEeprom = "00:11:22:33:44:55";  // an unprogrammed unit's

// The capture's pairing, or nothing with the reason in problems.
bool pairing_of(const RoundOutput& round, ReplyPairing* pairing,
                std::vector<std::string>* problems) {
    // On a capture error the pairing is left as it was, and the false return tells the caller to
    // skip the checks that need the wire.
    if (!round.capture_error.empty()) {
        problems->push_back("no capture: " + round.capture_error);
        return false;
    }
    *pairing = pair_replies(round.capture.frames, round.station_address);
    return true;
}

// The station's "service_time_us" figure named key; -1 when it has none.
double service_time(const nlohmann::json& stats, const char* key) {
    // Absence is -1 and not 0, because 0 could be a measured time; reply_table prints a negative
    // value as "-".
    if (!stats.is_object() || !stats.contains("service_time_us"))
        return -1;
    const nlohmann::json& service = stats["service_time_us"];
    if (!service.is_object() || !service.contains(key) || !service[key].is_number())
        return -1;
    return service[key].get<double>();
}

}  // namespace

std::string station_address_of(const nlohmann::json& result) {
    if (result.is_object() && result.contains("bench") && result["bench"].is_object()) {
        const nlohmann::json& bench = result["bench"];
        if (bench.contains("station_address") && bench["station_address"].is_string())
            return bench["station_address"].get<std::string>();
    }
    return "198.18.0.1";
}

// Reads the listing line by line and takes the first three words of each as address, state and
// unit; further words are ignored. A line counts only when its first word has 17 characters with a
// colon in third place, as in "00:11:22:33:44:55". Headings and blank lines drop out this way, and
// so does an address listed with fewer than two words after it.
std::vector<PoolEntry> pool_entries(const std::string& listing) {
    std::vector<PoolEntry> entries;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        PoolEntry entry;
        if (words >> entry.address >> entry.state >> entry.unit && entry.address.size() == 17 &&
            entry.address[2] == ':')
            entries.push_back(entry);
    }
    return entries;
}

namespace {

// The units ftbench reported (not an array when it reported none, a problem
// then), and its exit status as a problem when exit_failed.
nlohmann::json bench_units(const RoundOutput& round, bool exit_failed,
                           std::vector<std::string>& problems) {
    // The caller decides which exit statuses are failures, as a plain round and a kill round
    // differ in that. A failed exit does not stop the reading of the units, so a result that was
    // still written gets checked.
    if (exit_failed)
        problems.push_back("ftbench exited with " + std::to_string(round.bench_exit) +
                           (round.bench_output.empty() ? "" : ": " + round.bench_output));
    nlohmann::json units = units_of(round.result);
    if (!units.is_array())
        problems.push_back("no result from ftbench");
    return units;
}

}  // namespace

// Collects all it can find instead of stopping at the first mismatch. Only a missing unit list or
// missing records end it early, because the comparisons after them would have nothing to work on.
// The units come first, since the records are then matched against the EEPROM addresses collected
// from them.
std::vector<std::string> round_problems(const RoundOutput& round) {
    std::vector<std::string> problems;
    const nlohmann::json units = bench_units(round, round.bench_exit != 0, problems);
    if (!units.is_array())
        return problems;
    if (units.size() != static_cast<size_t>(round.units))
        problems.push_back("the result has " + std::to_string(units.size()) + " units, not " +
                           std::to_string(round.units));
    std::map<std::string, std::string> eeprom_of;
    std::set<std::string> eeproms;
    for (const nlohmann::json& unit : units) {
        const std::string address = text_of(unit["bench"]["appliance_address"]);
        // The comparison is on the JSON value, so a null or a text differs from 0 as well and is
        // reported.
        if (unit["exit_status"] != 0)
            problems.push_back(address + ": factorytest ended with " +
                               text_of(unit["exit_status"]));
        const std::string eeprom = text_of(unit["eeprom_address"]);
        eeprom_of[address] = eeprom;
        // insert gives false when the address is already in the set, so the first holder passes
        // and each later one is reported: three units with the same address give two problems.
        if (!eeproms.insert(eeprom).second) {
            std::string problem = address;
            problem += ": its EEPROM holds ";
            problem += eeprom;
            problem += ", which another unit holds too";
            problems.push_back(problem);
        }
    }
    if (!round.records.is_array()) {
        problems.push_back("no records from the station");
        return problems;
    }
    if (round.records.size() != static_cast<size_t>(round.units))
        problems.push_back("the station recorded " + std::to_string(round.records.size()) +
                           " runs, not " + std::to_string(round.units));
    std::set<std::string> recorded;
    for (const nlohmann::json& record : round.records) {
        const std::string unit = text_of(record["unit"]);
        // A second record of a unit is reported and still goes through the verdict and address
        // checks below.
        if (!recorded.insert(unit).second)
            problems.push_back(unit + ": more than one record");
        if (record["verdict"] != "PASS")
            problems.push_back(unit + ": verdict " + text_of(record["verdict"]));
        // The record's unit must be spelled like the bench's appliance address, as that is the key
        // under which the EEPROM contents were stored above.
        auto found = eeprom_of.find(unit);
        if (found == eeprom_of.end()) {
            problems.push_back(unit + ": a record of no unit of the run");
        } else if (record["mac_address"] != found->second) {
            problems.push_back(unit + ": recorded MAC " + text_of(record["mac_address"]) +
                               " but its EEPROM holds " + found->second);
        }
    }
    // A missing figure counts as 0 here and shows as "null" in the message, so a round with units
    // does not pass without it.
    if (number_or_zero(round.stats, "runs_ended") != round.units)
        problems.push_back("the station's figures count " +
                           text_of(round.stats.value("runs_ended", nlohmann::json())) +
                           " runs ended, not " + std::to_string(round.units));
    ReplyPairing pairing;
    // Without a capture, pairing_of has already added the reason to the problems, and only the
    // wire checks are left out.
    if (pairing_of(round, &pairing, &problems)) {
        for (const std::string& problem :
             capture_problems(round.capture, pairing, round.stats, round.station_restarted))
            problems.push_back(problem);
        for (const std::string& problem : pairing_problems(pairing))
            problems.push_back(problem);
    }
    return problems;
}

namespace {

// What a kill round is checked against: each unit's EEPROM and exit status
// (by address), the pool's entries and the records (by unit).
struct KillRoundFacts {
    std::map<std::string, std::string> eeprom_of;
    std::map<std::string, int> exit_of;
    // Keyed by the pool's address, not by the unit; the entry names its unit.
    std::map<std::string, PoolEntry> pool_of;
    // Points into the round's records, which must outlive these facts and stay unchanged
    // meanwhile.
    std::map<std::string, const nlohmann::json*> record_of;
};

// The units' EEPROMs and exit statuses; an address in two EEPROMs is a problem.
void check_units(const nlohmann::json& units, KillRoundFacts& facts,
                 std::vector<std::string>& problems) {
    // Maps each programmed address to the units whose EEPROM holds it, so that one problem can
    // name all of them.
    std::map<std::string, std::vector<std::string>> holders;
    for (const nlohmann::json& unit : units) {
        const std::string address = text_of(unit["bench"]["appliance_address"]);
        facts.eeprom_of[address] = text_of(unit["eeprom_address"]);
        // A status that is not a number becomes -1, which can't be taken for the 0 that
        // check_records wants of a passed unit.
        facts.exit_of[address] =
            unit["exit_status"].is_number() ? unit["exit_status"].get<int>() : -1;
        // Several unprogrammed units hold the factory address at the same time, so it must not
        // count as one address given out twice.
        if (facts.eeprom_of[address] != kFactoryEeprom)
            holders[facts.eeprom_of[address]].push_back(address);
    }
    for (const auto& [address, holding] : holders) {
        if (holding.size() > 1) {
            std::string problem = "address " + address + " is in the EEPROM of";
            for (const std::string& unit : holding)
                problem += " " + unit;
            problems.push_back(problem);
        }
    }
}

// "programmed" in the pool only where the unit's EEPROM holds the address.
void check_pool(const std::string& listing, KillRoundFacts& facts,
                std::vector<std::string>& problems) {
    for (const PoolEntry& entry : pool_entries(listing)) {
        // Entries in every state are kept, since check_records and check_answers look up addresses
        // that were handed out but not yet programmed. Should an address be listed twice, the last
        // entry stays.
        facts.pool_of[entry.address] = entry;
        if (entry.state != "programmed")
            continue;
        // Needs the EEPROMs that check_units collected; with an empty map each programmed entry
        // would look like a mismatch.
        auto holder = facts.eeprom_of.find(entry.unit);
        if (holder == facts.eeprom_of.end() || holder->second != entry.address)
            problems.push_back("the pool says " + entry.address + " programmed by " + entry.unit +
                               ", whose EEPROM holds " +
                               (holder == facts.eeprom_of.end() ? "nothing" : holder->second));
    }
}

// One record a unit, PASS with its EEPROM's address or failed only on
// requests that never arrived; an address in an EEPROM is the pool's for it.
void check_records(const nlohmann::json& records, KillRoundFacts& facts, KillCheck& check) {
    std::vector<std::string>& problems = check.problems;
    // The records are indexed by unit first, and the loop after this one walks the units instead
    // of the records, so a unit that left no record is noticed.
    for (const nlohmann::json& record : records) {
        const std::string unit = text_of(record["unit"]);
        // emplace keeps the first record of a unit, so a duplicate is reported but is not the one
        // checked below.
        if (!facts.record_of.emplace(unit, &record).second)
            problems.push_back(unit + ": more than one record");
    }
    for (const auto& [unit, eeprom] : facts.eeprom_of) {
        auto found = facts.record_of.find(unit);
        if (found == facts.record_of.end()) {
            problems.push_back(unit + ": no record");
            continue;
        }
        const nlohmann::json& record = *found->second;
        const std::string verdict = text_of(record["verdict"]);
        const std::string reason = text_of(record.value("verdict_reason", nlohmann::json("")));
        if (verdict == "PASS") {
            // Counts the station's verdict as recorded, even when the address or the exit status
            // then turns out to disagree with it.
            ++check.passed;
            if (record["mac_address"] != eeprom)
                problems.push_back(
                    joined({unit, ": PASS recorded with MAC ", text_of(record["mac_address"]),
                            " but its EEPROM holds ", eeprom}));
            // check_units fills eeprom_of and exit_of together, so the unit taken from the one is
            // present in the other and this lookup adds no new entry.
            if (facts.exit_of[unit] != 0)
                problems.push_back(unit + ": PASS recorded but factorytest ended with " +
                                   std::to_string(facts.exit_of[unit]));
        } else if (verdict == "FAIL" &&
                   reason.find("requests never received") != std::string::npos) {
            // Such a failure is expected when the station is killed and is counted, not reported.
            // It is told by a piece of the reason's text, so a change of that wording at the
            // station would turn these units into problems.
            ++check.lost_to_restarts;
        } else {
            problems.push_back(joined({unit, ": verdict ", verdict, " (", reason, ")"}));
        }
        // Applies whatever the verdict: a unit that failed after its EEPROM was written must still
        // own its address in the pool. A unit with the factory address has none to look up.
        if (eeprom != kFactoryEeprom) {
            auto entry = facts.pool_of.find(eeprom);
            if (entry == facts.pool_of.end() || entry->second.unit != unit)
                problems.push_back(joined({unit, ": its EEPROM holds ", eeprom,
                                           ", which the pool does not hold for it"}));
        }
    }
}

// What was answered on the wire is kept: each address answered is the pool's
// for that unit and no other's, each status message answered is in the record.
void check_answers(const ReplyPairing& pairing, const KillRoundFacts& facts, KillCheck& check) {
    std::vector<std::string>& problems = check.problems;
    std::map<std::string, std::string> answered_to;  // address -> unit
    std::map<std::string, int> messages_answered;
    for (const Exchange& exchange : pairing.exchanges) {
        // A request without a reply promised the unit nothing, so it sets no demand on the pool or
        // the record.
        if (exchange.replies == 0)
            continue;
        if (exchange.command == wire::post_message)
            ++messages_answered[exchange.unit];
        if (exchange.command != wire::get_mac_address || exchange.reply_text.empty())
            continue;
        // Counts answered exchanges and not different addresses: one address answered in two
        // exchanges adds 2.
        ++check.addresses_answered;
        // The first unit to get an address is remembered. The same address answered to that unit
        // again is fine; answered to another unit it is a problem.
        auto [at, fresh] = answered_to.emplace(exchange.reply_text, exchange.unit);
        if (!fresh && at->second != exchange.unit)
            problems.push_back("address " + exchange.reply_text + " answered on the wire to " +
                               at->second + " and to " + exchange.unit);
        // Only the owner is compared, not the state, because a unit may have been answered and
        // then have stopped before it programmed the address.
        auto entry = facts.pool_of.find(exchange.reply_text);
        if (entry == facts.pool_of.end() || entry->second.unit != exchange.unit)
            problems.push_back(exchange.unit + ": answered " + exchange.reply_text +
                               " on the wire, which the pool does not hold for it");
    }
    // The record may hold more messages than were answered, as a message can be stored without its
    // reply going out, but not fewer: 5 answered and 6 held passes, 5 answered and 4 held is
    // reported.
    for (const auto& [unit, answered] : messages_answered) {
        check.messages_answered += answered;
        auto found = facts.record_of.find(unit);
        // A unit with no record, or whose record has no list of messages, holds 0, so a single
        // answered message is enough for a problem.
        const std::size_t held =
            found == facts.record_of.end() || !(*found->second)["messages"].is_array()
                ? 0
                : (*found->second)["messages"].size();
        if (held < static_cast<std::size_t>(answered))
            problems.push_back(unit + ": " + std::to_string(answered) +
                               " status messages answered on the wire, its record holds " +
                               std::to_string(held));
    }
}

}  // namespace

KillCheck check_kill_round(const RoundOutput& round) {
    KillCheck check;
    std::vector<std::string>& problems = check.problems;
    check.kills = round.kills;
    // ftbench exits with a failed unit's status, which a kill may cause (its
    // record says why); its time limit, a set-up failure or a stop is a problem.
    const int exit = round.bench_exit;
    // With these limits an exit status of 1 passes, while 2, 124 and 137 are reported.
    const nlohmann::json units =
        bench_units(round, exit == 124 || exit == 2 || exit >= 128, problems);
    if (!units.is_array())
        return check;
    KillRoundFacts facts;
    // The order matters: check_pool reads the EEPROMs found by check_units, check_records reads
    // both of their maps, and check_answers needs the pool and the records.
    check_units(units, facts, problems);
    check_pool(round.pool_listing, facts, problems);
    if (!round.records.is_array()) {
        problems.push_back("no records from the station");
        return check;
    }
    check_records(round.records, facts, check);
    ReplyPairing pairing;
    if (!pairing_of(round, &pairing, &problems))
        return check;
    for (const std::string& problem :
         capture_problems(round.capture, pairing, round.stats, round.station_restarted))
        problems.push_back(problem);
    check_answers(pairing, facts, check);
    return check;
}

Figures round_figures(const RoundOutput& round) {
    Figures figures;
    figures.wall_seconds = round.wall_seconds;
    // The part of the wall time that the station's own wall time does not cover: 12.5 s around a
    // station of 10 s gives 2.5 s. It is held at 0 should the station report the longer time.
    figures.bench_seconds =
        std::max(0.0, round.wall_seconds - number_or_zero(round.stats, "wall_seconds"));
    figures.active_seconds = number_or_zero(round.stats, "active_seconds");
    figures.requests = number_or_zero(round.stats, "requests");
    figures.repeats = number_or_zero(round.stats, "repeats");
    double cpu = number_or_zero(round.stats, "cpu_user_seconds") +
                 number_or_zero(round.stats, "cpu_system_seconds");
    // With no active time the rates keep their initial values, as there is nothing to divide by.
    if (figures.active_seconds > 0) {
        figures.requests_per_second = figures.requests / figures.active_seconds;
        // A share of one processor: 2 s of CPU time in 8 active seconds is 0.25. User and system
        // time are both in it, so several busy threads could bring it above 1.
        figures.station_busy = cpu / figures.active_seconds;
    }
    // For example, 0.5 s of CPU time over 2000 requests is 250 us each.
    if (figures.requests > 0)
        figures.cpu_us_per_request = cpu * 1e6 / figures.requests;
    double recorded_seconds = 0;
    if (round.records.is_array()) {
        for (const nlohmann::json& record : round.records) {
            double started = station_time_ms(text_of(record.value("started_at", nlohmann::json())));
            double ended = station_time_ms(text_of(record.value("ended_at", nlohmann::json())));
            // A record with a negative time, or one that ends before it starts, adds nothing to
            // the sum.
            if (started >= 0 && ended >= started)
                recorded_seconds += (ended - started) / 1000;
        }
    }
    // The summed length of the records over the active time is the average number of units in
    // progress: four records of 10 s within 20 active seconds give 2.
    if (figures.active_seconds > 0)
        figures.units_at_once = recorded_seconds / figures.active_seconds;
    // A missing capture only leaves the wire figures at their initial values; reporting it is up
    // to the functions that list problems.
    if (round.capture_error.empty()) {
        const ReplyPairing pairing = pair_replies(round.capture.frames, round.station_address);
        const ReplySpread replies = reply_spread(pairing.reply_ms);
        const ReplySpread questions = reply_spread(pairing.question_ms);
        figures.reply_p50_ms = replies.p50;
        figures.reply_p99_ms = replies.p99;
        figures.reply_max_ms = replies.max;
        figures.question_p50_ms = questions.p50;
        figures.question_max_ms = questions.max;
        figures.retransmits = pairing.retransmits;
    }
    figures.service_p50_us = service_time(round.stats, "p50");
    figures.service_p99_us = service_time(round.stats, "p99");
    figures.service_max_us = service_time(round.stats, "max");
    // A single round knows of no server CPU time, so the sum is the station's share alone;
    // stations_figures sets it again once it has the server's.
    figures.station_and_server_cpu_us_per_request = figures.cpu_us_per_request;
    return figures;
}

// Runs each station through round_problems, with its name put before each problem, and then looks
// for what no single station can show: one address held by, or recorded for, units of different
// stations.
std::vector<std::string> stations_problems(const std::vector<RoundOutput>& stations) {
    std::vector<std::string> problems;
    // address -> "STATION UNIT" of each unit holding it, each unit recorded with it
    std::map<std::string, std::vector<std::string>> held_by;
    std::map<std::string, std::vector<std::string>> recorded_for;
    for (const RoundOutput& station : stations) {
        const std::string name = station.station.empty() ? "station" : station.station;
        for (const std::string& problem : round_problems(station))
            problems.push_back(joined({name, ": ", problem}));
        const nlohmann::json units = units_of(station.result);
        if (units.is_array()) {
            for (const nlohmann::json& unit : units)
                held_by[text_of(unit["eeprom_address"])].push_back(
                    name + " " + text_of(unit["bench"]["appliance_address"]));
        }
        if (station.records.is_array()) {
            for (const nlohmann::json& record : station.records)
                recorded_for[text_of(record["mac_address"])].push_back(name + " " +
                                                                       text_of(record["unit"]));
        }
    }
    // Two units of one station are round_problems' already; here only across stations.
    auto across = [&](const std::map<std::string, std::vector<std::string>>& holders,
                      const char* what) {
        for (const auto& [address, holding] : holders) {
            // A set of the station names alone, cut from each holder at its first blank, so names
            // must have no blank in them. "A u1" and "A u2" give one name and are passed over; "A
            // u1" and "B u1" give two and are reported.
            std::set<std::string> names;
            for (const std::string& holder : holding)
                names.insert(holder.substr(0, holder.find(' ')));
            if (names.size() < 2)
                continue;
            std::string problem = "address " + address + " " + what;
            // holder refers to the element itself, so comparing addresses finds the last one,
            // which gets no comma even if an equal text stands earlier in the list.
            for (const std::string& holder : holding)
                problem += " " + holder + (&holder == &holding.back() ? "" : ",");
            problems.push_back(problem);
        }
    };
    across(held_by, "is in the EEPROM of units of several stations:");
    across(recorded_for, "is recorded for units of several stations:");
    return problems;
}

// A single station keeps the figures of its own round. For several, the counts are summed, the
// times of whole runs are the longest station's, and the rates are worked out anew over the time
// span that all captures cover together. The server's CPU share is added at the end in both cases.
Figures stations_figures(const std::vector<RoundOutput>& stations, double server_cpu_seconds) {
    Figures figures;
    if (stations.empty())
        return figures;
    if (stations.size() == 1) {
        figures = round_figures(stations.front());
    } else {
        double cpu = 0;
        double recorded_seconds = 0;  // units' records, banner to end, summed
        bool framed = false;          // a frame seen on some station's wire
        std::int64_t first_ns = 0;
        std::int64_t last_ns = 0;
        std::vector<double> reply_ms;
        std::vector<double> question_ms;
        // Starting from -1 lets the maximum below stay at -1, meaning unknown, when no station has
        // the figure.
        figures.service_p50_us = figures.service_p99_us = figures.service_max_us = -1;
        for (const RoundOutput& station : stations) {
            const Figures own = round_figures(station);
            // This sum can differ from the joint rate below: two stations that each answer 100
            // requests in 10 s, one after the other, sum to 20 a second, but over the joint 20 s
            // the rate is 10.
            figures.summed_station_requests_per_second += own.requests_per_second;
            figures.wall_seconds = std::max(figures.wall_seconds, own.wall_seconds);
            figures.bench_seconds = std::max(figures.bench_seconds, own.bench_seconds);
            figures.requests += own.requests;
            figures.repeats += own.repeats;
            figures.retransmits += own.retransmits;
            // The stations give only finished percentiles for their service times, which can't be
            // merged into a joint one, so the slowest station's value stands for all.
            figures.service_p50_us = std::max(figures.service_p50_us, own.service_p50_us);
            figures.service_p99_us = std::max(figures.service_p99_us, own.service_p99_us);
            figures.service_max_us = std::max(figures.service_max_us, own.service_max_us);
            cpu += number_or_zero(station.stats, "cpu_user_seconds") +
                   number_or_zero(station.stats, "cpu_system_seconds");
            // Undoes the division made in round_figures and so gets back the station's summed
            // record time; it is 0 for a station without active time.
            recorded_seconds += own.units_at_once * own.active_seconds;
            // Stands after the sums on purpose: a station without a capture still counts with its
            // requests and CPU time, and only its wire times are missing.
            if (!station.capture_error.empty())
                continue;
            for (const WireFrame& frame : station.capture.frames) {
                // The first frame sets both ends. Without the flag, the starting 0 would win each
                // minimum and stretch the span back to the clock's zero.
                first_ns = framed ? std::min(first_ns, frame.ns) : frame.ns;
                last_ns = framed ? std::max(last_ns, frame.ns) : frame.ns;
                framed = true;
            }
            const ReplyPairing pairing =
                pair_replies(station.capture.frames, station.station_address);
            reply_ms.insert(reply_ms.end(), pairing.reply_ms.begin(), pairing.reply_ms.end());
            question_ms.insert(question_ms.end(), pairing.question_ms.begin(),
                               pairing.question_ms.end());
        }
        // Spans the first frame on one station's wire to the last on another's, so the captures'
        // times must come from one clock. Without a frame it is 0 and the rates below are skipped.
        figures.active_seconds = static_cast<double>(last_ns - first_ns) / 1e9;
        if (figures.active_seconds > 0) {
            figures.requests_per_second = figures.requests / figures.active_seconds;
            figures.station_busy = cpu / figures.active_seconds;
            figures.units_at_once = recorded_seconds / figures.active_seconds;
        }
        if (figures.requests > 0)
            figures.cpu_us_per_request = cpu * 1e6 / figures.requests;
        // The percentiles are taken over the reply times of all stations pooled, so a station with
        // more replies weighs more; averaging the stations' own percentiles would not give this.
        const ReplySpread replies = reply_spread(reply_ms);
        const ReplySpread questions = reply_spread(question_ms);
        figures.reply_p50_ms = replies.p50;
        figures.reply_p99_ms = replies.p99;
        figures.reply_max_ms = replies.max;
        figures.question_p50_ms = questions.p50;
        figures.question_max_ms = questions.max;
    }
    if (stations.size() == 1)
        figures.summed_station_requests_per_second = figures.requests_per_second;
    figures.stations = static_cast<double>(stations.size());
    // Spreads the server's CPU time over the requests of all stations: 1 s over 4000 requests is
    // 250 us each.
    if (figures.requests > 0)
        figures.server_cpu_us_per_request = server_cpu_seconds * 1e6 / figures.requests;
    figures.station_and_server_cpu_us_per_request =
        figures.cpu_us_per_request + figures.server_cpu_us_per_request;
    return figures;
}

// Pairs each figure's printed name with its member, in a list built at the first call and kept
// until the program ends. median_figures goes through this list alone, so a new member of Figures
// must be entered here or its median stays at the initial value. The names may differ from the
// members', as "station_busy_share" does.
const std::vector<FigureField>& figure_fields() {
    static const std::vector<FigureField> fields = {
        {"wall_seconds", &Figures::wall_seconds},
        {"bench_seconds", &Figures::bench_seconds},
        {"active_seconds", &Figures::active_seconds},
        {"requests", &Figures::requests},
        {"repeats", &Figures::repeats},
        {"requests_per_second", &Figures::requests_per_second},
        {"cpu_us_per_request", &Figures::cpu_us_per_request},
        {"station_busy_share", &Figures::station_busy},
        {"units_at_once", &Figures::units_at_once},
        {"reply_p50_ms", &Figures::reply_p50_ms},
        {"reply_p99_ms", &Figures::reply_p99_ms},
        {"reply_max_ms", &Figures::reply_max_ms},
        {"question_reply_p50_ms", &Figures::question_p50_ms},
        {"question_reply_max_ms", &Figures::question_max_ms},
        {"retransmits", &Figures::retransmits},
        {"service_time_p50_us", &Figures::service_p50_us},
        {"service_time_p99_us", &Figures::service_p99_us},
        {"service_time_max_us", &Figures::service_max_us},
        {"stations", &Figures::stations},
        {"summed_station_requests_per_second", &Figures::summed_station_requests_per_second},
        {"server_cpu_us_per_request", &Figures::server_cpu_us_per_request},
        {"station_and_server_cpu_us_per_request", &Figures::station_and_server_cpu_us_per_request},
    };
    return fields;
}

double median_of(std::vector<double> values) {
    return figures::spread_of(std::move(values)).median;
}

// Takes the median of each figure by itself, so the result need not match any one round: wall
// times 10, 12, 11 with requests 200, 100, 300 give 11 and 200, a pair that no round had.
Figures median_figures(const std::vector<Figures>& rounds) {
    // Takes a pointer to a member, so one function serves all the figures, provided that each is a
    // double.
    auto median = [&](double Figures::*field) {
        std::vector<double> values;
        values.reserve(rounds.size());
        for (const Figures& round : rounds)
            values.push_back(round.*field);
        return median_of(values);
    };
    Figures figures;
    for (const FigureField& field : figure_fields())
        figures.*field.field = median(field.field);
    return figures;
}

// The ratios compare each row with the first, so the caller's order of rows chooses the base, and
// the first row is compared with itself. Without rows only the heading is returned, with "-" in
// place of the number of units.
std::string figures_table(const std::vector<Row>& rows) {
    std::string table =
        "units  wall s  bench s  active s  requests  repeats   req/s  CPU us/req  station busy  "
        "units at "
        "once | wall  req/s  CPU/req  (ratios to " +
        (rows.empty() ? std::string("-") : std::to_string(rows.front().units)) + " unit(s))\n";
    for (const Row& row : rows) {
        const Figures& f = row.figures;
        // Taking the first row is valid here because the loop body runs only when there is one.
        const Figures& base = rows.front().figures;
        char line[256];
        // The column widths follow the heading above and must change with it. The temporary texts
        // behind c_str() last until the call returns, and a line too long for the buffer is cut,
        // not overrun.
        std::snprintf(
            line, sizeof line,
            "%5d  %6.2f  %7.2f  %8.3f  %8.0f  %7.0f  %6.0f  %10.0f  %11.0f%%  %13.1f | %4s  "
            "%5s  %7s\n",
            row.units, f.wall_seconds, f.bench_seconds, f.active_seconds, f.requests, f.repeats,
            f.requests_per_second, f.cpu_us_per_request, f.station_busy * 100, f.units_at_once,
            ratio_text(f.wall_seconds, base.wall_seconds).c_str(),
            ratio_text(f.requests_per_second, base.requests_per_second).c_str(),
            ratio_text(f.cpu_us_per_request, base.cpu_us_per_request).c_str());
        table += line;
    }
    return table;
}

std::string reply_table(const std::vector<Row>& rows) {
    // Turns the -1 of an unknown service time into "-", so the table does not show it as a time; 0
    // is printed as a number.
    auto service = [](double value) {
        char text[32] = "-";
        if (value >= 0)
            std::snprintf(text, sizeof text, "%.0f", value);
        return std::string(text);
    };
    std::string table =
        "units  reply ms on the wire: p50     p99     max | LED question ms: p50     max | "
        "resends | station service us: p50    p99    max\n";
    for (const Row& row : rows) {
        const Figures& f = row.figures;
        char line[256];
        // The service columns are printed as text and not as numbers because each of them may be
        // "-".
        std::snprintf(line, sizeof line,
                      "%5d  %25.2f %7.2f %7.2f | %20.2f %7.2f | %7.0f | %23s %6s %6s\n", row.units,
                      f.reply_p50_ms, f.reply_p99_ms, f.reply_max_ms, f.question_p50_ms,
                      f.question_max_ms, f.retransmits, service(f.service_p50_us).c_str(),
                      service(f.service_p99_us).c_str(), service(f.service_max_us).c_str());
        table += line;
    }
    return table;
}

}  // namespace station_load
