// Several stations of a factory on one shared store (a SQLite file, or a
// database of a PostgreSQL server), each on a bench of its own with units of
// its own, all at once: no address reaches two units whichever station tests
// them, each station's runs are recorded under its own name, and the pool's
// tallies per station add up. In the second case one of two stations is killed
// outright while its units are being given addresses and started again on the
// same store: it may lose runs visibly, but never gives an address twice or
// claims what a unit did not do, and the other station does not notice.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench_client.h"
#include "test_names.h"
#include "test_support.h"
#include "testkit_programs.h"
#ifdef FT_HAVE_POSTGRES_SERVER
#include "postgres_server.h"
#endif

namespace station {
namespace {

using namespace station::testing;
using nlohmann::json;
using testkit::why_bench_cannot_run;

const std::string kDiaghost = programs::diaghost;
const std::string kProgram = programs::factorytest;
const std::string kRestartHost = programs::restart_host;

const std::string kFactoryEeprom = "00:11:22:33:44:55";
const std::string kFreshUnit =
    "eeprom_address = " + kFactoryEeprom + "\nfirmware_version = 1.0.0\n";
// 64 addresses: more than all the stations' units together.
const std::string kPool = "02:00:5e:00:53:01-02:00:5e:00:53:40";
constexpr std::uint64_t kPoolFirst = 0x02005e005301ULL;
constexpr std::uint64_t kPoolLast = 0x02005e005340ULL;
constexpr int kUnitsPerStation = 4;
// The end of the console line "MAC address offered: ADDRESS" of a station that
// has just committed an address to a unit (no blank: the bench splits the
// host's command at blanks).
const std::string kOffered = "offered:";

// ---------------------------------------------------------------------------
// The store the stations share.

enum class StoreKind { sqlite, postgresql };

const char* store_name(StoreKind kind) {
    return kind == StoreKind::sqlite ? "sqlite" : "postgresql";
}

// Why this kind of store cannot be had here, for GTEST_SKIP; empty when it can.
std::string store_unavailable(StoreKind kind) {
    if (kind == StoreKind::sqlite)
        return "";
#ifdef FT_HAVE_POSTGRES_SERVER
    return testkit::postgres_unavailable_reason();
#else
    return "this build has no PostgreSQL test server (libpq was not found)";
#endif
}

// One store made for the test: a SQLite file in its folder, or a database of
// a PostgreSQL server of its own, reached through the server's socket folder.
class SharedStore {
  public:
    // Throws std::runtime_error naming what failed (the server's start).
    SharedStore(StoreKind kind, const std::string& folder) : kind_(kind) {
        if (kind == StoreKind::sqlite) {
            location_ = folder + "/stations.db";
            return;
        }
#ifdef FT_HAVE_POSTGRES_SERVER
        server_ = std::make_unique<testkit::PostgresServer>("stations");
        location_ = server_->uri();
#else
        throw std::runtime_error("SharedStore: this build has no PostgreSQL test server");
#endif
    }

    // What every station and command is given as --db.
    const std::string& location() const {
        return location_;
    }
    StoreKind kind() const {
        return kind_;
    }

  private:
    StoreKind kind_;
    std::string location_;
#ifdef FT_HAVE_POSTGRES_SERVER
    std::unique_ptr<testkit::PostgresServer> server_;
#endif
};

// ---------------------------------------------------------------------------
// The stations, each on a bench of its own, run at once.

// NOLINTNEXTLINE(bugprone-exception-escape): json's move throws only for a value it never holds
struct StationBench {
    std::string name;    // its --station
    std::string folder;  // its bench's files
    testkit::BenchRequest request;
    testkit::BenchRun run;
    std::string error;  // what running the bench threw, if it did
};

std::string station_command(const SharedStore& store, const std::string& name) {
    return kDiaghost + " --db " + store.location() + " --station " + name + " --mac-pool " + kPool +
           " --answer yes --colour never --no-records";
}

// A bench of its own for each of count stations st1, st2, ... on store, with
// fresh good units, all started together.
std::vector<StationBench> station_benches(const SharedStore& store, const std::string& folder,
                                          int count) {
    std::vector<StationBench> stations;
    for (int i = 1; i <= count; ++i) {
        StationBench station;
        station.name = "st" + std::to_string(i);
        station.folder = folder + "/" + station.name;
        if (mkdir(station.folder.c_str(), 0700) != 0)
            throw std::runtime_error("mkdir " + station.folder + " failed");
        station.request.program = kProgram;
        station.request.scenario = kFreshUnit;
        station.request.host = station_command(store, station.name);
        station.request.bench_options = {"--units", std::to_string(kUnitsPerStation)};
        station.request.time_limit = 90;
        stations.push_back(std::move(station));
    }
    return stations;
}

// Runs every station's bench at once (one ftbench child each) and waits for all.
void run_all(std::vector<StationBench>& stations) {
    std::vector<std::thread> threads;
    threads.reserve(stations.size());
    for (StationBench& station : stations) {
        threads.emplace_back([&station] {
            try {
                station.run = testkit::run_on_bench(station.request, station.folder);
            } catch (const std::exception& error) {
                station.error = error.what();
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
}

// Sets the pool's range in the store once, before any station starts.
void set_pool(const SharedStore& store) {
    std::string output;
    const int status =
        run_process(kDiaghost, {"pool", "--db", store.location(), "--mac-pool", kPool}, output);
    if (status != 0)
        throw std::runtime_error("diaghost pool --db " + store.location() + " --mac-pool " + kPool +
                                 " exited " + std::to_string(status) + ": " + output);
}

// Why a station's bench cannot be judged; empty when it can.
std::string bench_problem(const StationBench& station) {
    if (!station.error.empty())
        return station.name + ": running the bench failed: " + station.error;
    const json& result = station.run.result;
    if (result.is_null())
        return station.name + ": the bench wrote no result (status " +
               std::to_string(station.run.bench_exit) + "): " + station.run.bench_output();
    if (!result.contains("units") || result["units"].size() != kUnitsPerStation)
        return station.name + ": the bench did not report " + std::to_string(kUnitsPerStation) +
               " units: " + station.run.bench_output();
    if (result["timed_out"] != false || result["all_ended"] != true)
        return station.name + ": not every unit ended by itself (timed out " +
               result["timed_out"].dump() + ")\n" + station.run.bench_output();
    return "";
}

// ---------------------------------------------------------------------------
// What the benches saw the units do, and what the store holds.

struct UnitSeen {
    std::string station;
    std::string address;
    std::optional<int> exit_status;  // none when the bench killed it
    std::string eeprom;              // upper case
    std::string stdout_text;
    std::string console;          // the unit's own console port
    std::string station_console;  // its station's console lines about it
};

std::string upper_case(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The units of every station, by (station, address).
using UnitKey = std::pair<std::string, std::string>;

// The lines of a station's console labelled with the unit's address.
std::string console_lines_of(const json& host, const std::string& address) {
    if (!host.is_object() || !host["stdout"].is_string())
        return "";
    std::istringstream lines(host["stdout"].get<std::string>());
    const std::string label = "[" + address + "]";
    std::string line;
    std::string found;
    while (std::getline(lines, line)) {
        if (line.rfind(label, 0) == 0)
            found += line + "\n";
    }
    return found;
}

std::map<UnitKey, UnitSeen> units_seen(const std::vector<StationBench>& stations) {
    std::map<UnitKey, UnitSeen> units;
    for (const StationBench& station : stations) {
        for (const json& unit : station.run.result["units"]) {
            UnitSeen seen;
            seen.station = station.name;
            seen.address = unit["bench"]["appliance_address"].get<std::string>();
            if (unit["exit_status"].is_number())
                seen.exit_status = unit["exit_status"].get<int>();
            if (unit["eeprom_address"].is_string())
                seen.eeprom = upper_case(unit["eeprom_address"].get<std::string>());
            if (unit["stdout"].is_string())
                seen.stdout_text = unit["stdout"].get<std::string>();
            if (unit["console"].is_string())
                seen.console = unit["console"].get<std::string>();
            seen.station_console = console_lines_of(station.run.result["host"], seen.address);
            units[{seen.station, seen.address}] = seen;
        }
    }
    return units;
}

// One address line of `diaghost pool`.
struct PoolEntry {
    std::string address;  // upper case, as listed
    std::string state;    // offered, programmed, failed
    std::string unit;
    std::string offered_by;
    std::string settled_by;
};

// A station's line of `diaghost pool`.
struct StationTally {
    long gave_out = 0;
    long programmed = 0;
    long failed = 0;
};

struct StoreView {
    json runs = json::array();  // `diaghost report --json -`
    std::string pool_text;      // `diaghost pool`
    std::vector<PoolEntry> pool;
    std::map<std::string, StationTally> tallies;  // by the name the listing gives
    long addresses = -1;
    long never_offered = -1;
    long offered = -1;
    long programmed = -1;
    long failed = -1;

    std::vector<json> runs_of(const UnitKey& key) const {
        std::vector<json> found;
        for (const json& run : runs) {
            if (run["station"] == key.first && run["unit"] == key.second)
                found.push_back(run);
        }
        return found;
    }

    const PoolEntry* entry(const std::string& address) const {
        for (const PoolEntry& entry : pool) {
            if (entry.address == address)
                return &entry;
        }
        return nullptr;
    }
};

long number_at(const std::smatch& match, std::size_t group) {
    return std::stol(match[group].str());
}

// Reads the pool listing's counts, tallies and address lines.
void parse_pool(StoreView& view) {
    static const std::regex head(R"(^pool \S+: (\d+) addresses, (\d+) never offered)");
    static const std::regex states(R"(^offered (\d+), programmed (\d+), failed (\d+))");
    static const std::regex tally(
        R"(^station (.+): gave out (\d+), recorded (\d+) programmed and (\d+) failed$)");
    static const std::regex address_line(R"(^([0-9A-Fa-f:]{17})\s+(\S+)\s+(\S+)\s)");
    static const std::regex offered_by(R"( offered by (\S+))");
    static const std::regex settled_by(R"( settled by (\S+))");
    std::istringstream lines(view.pool_text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (std::regex_search(line, match, head)) {
            view.addresses = number_at(match, 1);
            view.never_offered = number_at(match, 2);
        } else if (std::regex_search(line, match, states)) {
            view.offered = number_at(match, 1);
            view.programmed = number_at(match, 2);
            view.failed = number_at(match, 3);
        } else if (std::regex_search(line, match, tally)) {
            view.tallies[match[1].str()] =
                StationTally{number_at(match, 2), number_at(match, 3), number_at(match, 4)};
        } else if (std::regex_search(line, match, address_line)) {
            PoolEntry entry{upper_case(match[1].str()), match[2].str(), match[3].str(), "", ""};
            if (std::regex_search(line, match, offered_by))
                entry.offered_by = match[1].str();
            if (std::regex_search(line, match, settled_by))
                entry.settled_by = match[1].str();
            view.pool.push_back(entry);
        }
    }
}

// The store's records and pool through diaghost report and pool. Throws
// std::runtime_error naming the command that failed.
StoreView read_store(const SharedStore& store) {
    StoreView view;
    std::string report;
    if (run_process(kDiaghost, {"report", "--db", store.location(), "--json", "-"}, report) != 0)
        throw std::runtime_error("diaghost report --db " + store.location() +
                                 " --json - failed: " + report);
    view.runs = json::parse(report);
    if (run_process(kDiaghost, {"pool", "--db", store.location()}, view.pool_text) != 0)
        throw std::runtime_error("diaghost pool --db " + store.location() +
                                 " failed: " + view.pool_text);
    parse_pool(view);
    return view;
}

// The unit's records, its exit, EEPROM and output, for a failure message.
std::string story(const StoreView& view, const std::map<UnitKey, UnitSeen>& units,
                  const UnitKey& key) {
    std::string text = "unit " + key.second + " of station " + key.first + ":\n";
    for (const json& run : view.runs_of(key)) {
        text += "  record " + run["id"].dump() + ": " + run["verdict"].dump() + " (" +
                run["verdict_reason"].dump() + "), end " + run["end_reason"].dump() + ", mac " +
                run["mac_address"].dump() + "\n";
        for (const json& message : run["messages"])
            text += "    [" + message["status"].dump() + "] " + message["text"].dump() + "\n";
    }
    auto seen = units.find(key);
    if (seen != units.end()) {
        const UnitSeen& unit = seen->second;
        text += "  exit status " +
                (unit.exit_status ? std::to_string(*unit.exit_status) : std::string("none")) +
                ", EEPROM " + unit.eeprom + "\n  stdout:\n" + unit.stdout_text + "\n  console:\n" +
                unit.console + "\n  station " + key.first + "'s console about it:\n" +
                unit.station_console;
    }
    return text;
}

std::string joined(const std::vector<std::string>& findings) {
    std::string text;
    for (const std::string& finding : findings)
        text += "- " + finding + "\n";
    return text;
}

std::optional<std::uint64_t> mac_value(const std::string& text) {
    if (text.size() != 17)
        return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i % 3 == 2) {
            if (c != ':')
                return std::nullopt;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        value = value * 16 + static_cast<std::uint64_t>(std::stoi(std::string(1, c), nullptr, 16));
    }
    return value;
}

// ---------------------------------------------------------------------------
// What must hold on the shared store whatever happened to the stations; each
// finding names the units and what was seen.

// Every EEPROM that changed holds an address of the pool, no two the same, and
// the pool lists it as given to that unit by that unit's station.
std::vector<std::string> addresses_given_once(const StoreView& view,
                                              const std::map<UnitKey, UnitSeen>& units) {
    std::vector<std::string> found;
    std::map<std::string, std::vector<UnitKey>> holders;
    for (const auto& [key, unit] : units) {
        if (unit.eeprom == kFactoryEeprom)
            continue;
        holders[unit.eeprom].push_back(key);
        const std::optional<std::uint64_t> value = mac_value(unit.eeprom);
        if (!value || *value < kPoolFirst || *value > kPoolLast)
            found.push_back("the EEPROM holds " + unit.eeprom + ", outside the pool " + kPool +
                            "\n" + story(view, units, key));
        const PoolEntry* entry = view.entry(unit.eeprom);
        if (entry == nullptr || entry->unit != key.second || entry->offered_by != key.first)
            found.push_back("the pool does not list " + unit.eeprom + " as offered to " +
                            key.second + " by " + key.first + "\n" + view.pool_text +
                            story(view, units, key));
    }
    for (const auto& [address, keys] : holders) {
        if (keys.size() < 2)
            continue;
        std::string text = "address " + address + " is in the EEPROM of";
        for (const UnitKey& key : keys)
            text += " " + key.second + " (" + key.first + ")";
        found.push_back(text + "\n" + view.pool_text);
    }
    return found;
}

// An address is "programmed" only in the EEPROM of the unit the pool names, at
// the station that settled it.
std::vector<std::string> programmed_where_the_pool_says(const StoreView& view,
                                                        const std::map<UnitKey, UnitSeen>& units) {
    std::vector<std::string> found;
    for (const PoolEntry& entry : view.pool) {
        if (entry.state != "programmed")
            continue;
        const UnitKey key{entry.settled_by, entry.unit};
        auto unit = units.find(key);
        if (unit == units.end() || unit->second.eeprom != entry.address)
            found.push_back("the pool says " + entry.address + " programmed in " + entry.unit +
                            " of " + entry.settled_by + ", whose EEPROM holds " +
                            (unit == units.end() ? "nothing (no such unit)" : unit->second.eeprom) +
                            "\n" + view.pool_text + story(view, units, key));
    }
    return found;
}

// The factory sequence's messages a PASS record holds, in order (a text ending
// in a blank is a prefix).
std::vector<std::string> pass_messages(const std::string& mac) {
    return {"Kavrel Automated Testing and Initialization",
            "LED's OK",
            "FLASH VERSION STRING OK: ",
            "SYSTEM DATE SET: ",
            "ATTEMPTING TO SET MAC ADDRESS: " + mac,
            "MAC ADDRESS OK",
            "---------- End ----------"};
}

bool message_matches(const std::string& text, const std::string& expected) {
    if (!expected.empty() && expected.back() == ' ')
        return text.rfind(expected, 0) == 0;
    return text == expected;
}

// Every run names a station and a unit of that station's bench; a PASS is
// the unit's reality (it ended well, carries the recorded address, which the
// pool holds programmed for it) and holds the sequence's messages; no message
// is recorded twice.
std::vector<std::string> records_true(const StoreView& view,
                                      const std::map<UnitKey, UnitSeen>& units) {
    std::vector<std::string> found;
    for (const json& run : view.runs) {
        if (!run["station"].is_string() || !run["unit"].is_string()) {
            found.push_back("record " + run["id"].dump() +
                            " names no station or unit: " + run.dump());
            continue;
        }
        const UnitKey key{run["station"].get<std::string>(), run["unit"].get<std::string>()};
        auto unit = units.find(key);
        if (unit == units.end()) {
            found.push_back("record " + run["id"].dump() + " is of " + key.second + " at " +
                            key.first + ", no unit of that station's bench: " + run.dump());
            continue;
        }
        std::set<std::pair<int, std::string>> messages;
        for (const json& message : run["messages"]) {
            if (!messages.insert({message["status"].get<int>(), message["text"].get<std::string>()})
                     .second)
                found.push_back("record " + run["id"].dump() + " holds " + message["text"].dump() +
                                " twice\n" + story(view, units, key));
        }
        if (run["verdict"] != "PASS")
            continue;
        std::vector<std::string> wrong;
        if (unit->second.exit_status != 0)
            wrong.push_back("the unit did not end with 0");
        const std::string mac = run["mac_address"].is_string()
                                    ? upper_case(run["mac_address"].get<std::string>())
                                    : std::string();
        if (mac != unit->second.eeprom)
            wrong.push_back("its address " + run["mac_address"].dump() + " is not the EEPROM's " +
                            unit->second.eeprom);
        const PoolEntry* entry = view.entry(mac);
        if (entry == nullptr || entry->state != "programmed" || entry->unit != key.second ||
            entry->settled_by != key.first)
            wrong.push_back("the pool does not hold " + mac + " programmed for this unit");
        const std::vector<std::string> expected = pass_messages(mac);
        std::size_t next = 0;
        for (const json& message : run["messages"]) {
            if (next < expected.size() &&
                message_matches(message["text"].get<std::string>(), expected[next]))
                ++next;
        }
        if (next < expected.size())
            wrong.push_back("it lacks \"" + expected[next] + "\" (in order)");
        for (const std::string& why : wrong)
            found.push_back("PASS record " + run["id"].dump() + " is false: " + why + "\n" +
                            story(view, units, key));
    }
    return found;
}

// The pool's tallies per station add up to its address lines and its counts,
// and name no station that is not one of these.
std::vector<std::string> tallies_add_up(const StoreView& view,
                                        const std::set<std::string>& stations) {
    std::vector<std::string> found;
    const auto lines = static_cast<long>(view.pool.size());
    if (view.addresses < 0 || view.offered < 0)
        found.push_back("the pool listing lacks its counts:\n" + view.pool_text);
    if (view.addresses - view.never_offered != lines)
        found.push_back(std::to_string(view.addresses) + " addresses less " +
                        std::to_string(view.never_offered) + " never offered is not the " +
                        std::to_string(lines) + " listed:\n" + view.pool_text);
    if (view.offered + view.programmed + view.failed != lines)
        found.push_back("offered, programmed and failed do not add up to the " +
                        std::to_string(lines) + " listed:\n" + view.pool_text);
    long gave_out = 0;
    long programmed = 0;
    long failed = 0;
    for (const auto& [name, tally] : view.tallies) {
        gave_out += tally.gave_out;
        programmed += tally.programmed;
        failed += tally.failed;
        if (stations.count(name) == 0)
            found.push_back("the pool counts for a station \"" + name + "\" that did not run:\n" +
                            view.pool_text);
        StationTally listed;
        for (const PoolEntry& entry : view.pool) {
            listed.gave_out += entry.offered_by == name ? 1 : 0;
            listed.programmed += entry.state == "programmed" && entry.settled_by == name ? 1 : 0;
            listed.failed += entry.state == "failed" && entry.settled_by == name ? 1 : 0;
        }
        if (listed.gave_out != tally.gave_out || listed.programmed != tally.programmed ||
            listed.failed != tally.failed)
            found.push_back("station " + name + "'s tally is not its address lines (" +
                            std::to_string(listed.gave_out) + " offered by it, " +
                            std::to_string(listed.programmed) + " programmed and " +
                            std::to_string(listed.failed) + " failed settled by it):\n" +
                            view.pool_text);
    }
    if (gave_out != lines || programmed != view.programmed || failed != view.failed)
        found.push_back("the stations' tallies (gave out " + std::to_string(gave_out) +
                        ", programmed " + std::to_string(programmed) + ", failed " +
                        std::to_string(failed) + ") are not the pool's:\n" + view.pool_text);
    return found;
}

std::vector<std::string> store_promises(const StoreView& view,
                                        const std::map<UnitKey, UnitSeen>& units,
                                        const std::set<std::string>& stations) {
    std::vector<std::string> found = addresses_given_once(view, units);
    for (auto more : {programmed_where_the_pool_says(view, units), records_true(view, units),
                      tallies_add_up(view, stations)})
        found.insert(found.end(), more.begin(), more.end());
    return found;
}

std::set<std::string> names_of(const std::vector<StationBench>& stations) {
    std::set<std::string> names;
    for (const StationBench& station : stations)
        names.insert(station.name);
    return names;
}

// ---------------------------------------------------------------------------
// Two or four stations at once on one store: every unit passes with an
// address of its own.

struct StoreCase {
    StoreKind store;
    int stations;
};

void PrintTo(const StoreCase& c, std::ostream* out) {
    *out << store_name(c.store) << ", " << c.stations << " stations";
}

struct ManyStations : ::testing::TestWithParam<StoreCase> {};

TEST_P(ManyStations, EveryUnitPassesWithAnAddressNoOtherUnitHas) {
    std::string why = why_bench_cannot_run();
    if (why.empty())
        why = store_unavailable(GetParam().store);
    if (!why.empty())
        GTEST_SKIP() << why;
    const StoreCase& c = GetParam();
    SCOPED_TRACE(std::string(store_name(c.store)) + ", " + std::to_string(c.stations) +
                 " stations");
    TempDir dir;
    SharedStore store(c.store, dir.path);
    set_pool(store);
    std::vector<StationBench> stations = station_benches(store, dir.path, c.stations);
    run_all(stations);
    for (const StationBench& station : stations) {
        const std::string problem = bench_problem(station);
        ASSERT_TRUE(problem.empty()) << problem;
    }
    const std::map<UnitKey, UnitSeen> units = units_seen(stations);
    const StoreView view = read_store(store);

    // Each unit has one record, under its own station's name, and passed.
    for (const auto& [key, unit] : units) {
        const std::vector<json> runs = view.runs_of(key);
        ASSERT_EQ(runs.size(), 1u) << "records of " << key.second << " at " << key.first << "\n"
                                   << story(view, units, key);
        EXPECT_EQ(runs[0]["verdict"], "PASS") << story(view, units, key);
        EXPECT_EQ(unit.exit_status.value_or(-1), 0) << story(view, units, key);
        EXPECT_NE(unit.eeprom, kFactoryEeprom) << "the unit kept its factory address\n"
                                               << story(view, units, key);
    }
    EXPECT_EQ(view.runs.size(), units.size()) << view.runs.dump(2);
    const std::vector<std::string> findings = store_promises(view, units, names_of(stations));
    EXPECT_TRUE(findings.empty()) << joined(findings);

    // Each station gave out and programmed one address per unit of its own.
    EXPECT_EQ(view.pool.size(), units.size()) << view.pool_text;
    for (const StationBench& station : stations) {
        auto tally = view.tallies.find(station.name);
        ASSERT_NE(tally, view.tallies.end()) << "no tally for " << station.name << "\n"
                                             << view.pool_text;
        EXPECT_EQ(tally->second.gave_out, kUnitsPerStation) << station.name << "\n"
                                                            << view.pool_text;
        EXPECT_EQ(tally->second.programmed, kUnitsPerStation) << station.name << "\n"
                                                              << view.pool_text;
        EXPECT_EQ(tally->second.failed, 0) << station.name << "\n" << view.pool_text;
    }
    if (store.kind() == StoreKind::sqlite) {
        std::string check;
        EXPECT_EQ(run_process(kDiaghost, {"check", "--db", store.location()}, check), 0) << check;
        EXPECT_NE(check.find("ok"), std::string::npos) << check;
    }
}

INSTANTIATE_TEST_SUITE_P(Bench, ManyStations,
                         ::testing::Values(StoreCase{StoreKind::sqlite, 2},
                                           StoreCase{StoreKind::sqlite, 4},
                                           StoreCase{StoreKind::postgresql, 2},
                                           StoreCase{StoreKind::postgresql, 4}),
                         [](const auto& info) {
                             return std::string(store_name(info.param.store)) + "_" +
                                    std::to_string(info.param.stations) + "_stations";
                         });

// ---------------------------------------------------------------------------
// Two stations on one store; the first is killed outright 0 to 10 ms after it
// committed an address to one of its units (its console line comes before the
// reply; the other units are being given theirs within those milliseconds)
// and started again at once, up to three times, each time after an offer of
// the station running then.

// The seed of the kill moments: FT_STATION_KILL_SEED when set (to repeat a
// failure), else a fresh one.
unsigned long kill_seed() {
    const char* given = std::getenv("FT_STATION_KILL_SEED");
    if (given != nullptr && *given != '\0')
        return std::stoul(given);
    std::random_device device;
    return device() % 1000000;
}

void PrintTo(StoreKind kind, std::ostream* out) {
    *out << store_name(kind);
}

struct StationKilledWhileAllocating : ::testing::TestWithParam<StoreKind> {};

TEST_P(StationKilledWhileAllocating, NoAddressTwiceNoFalseVerdictTheOtherStationUnharmed) {
    std::string why = why_bench_cannot_run(true);
    if (why.empty())
        why = store_unavailable(GetParam());
    if (!why.empty())
        GTEST_SKIP() << why;
    const unsigned long seed = kill_seed();
    SCOPED_TRACE(std::string(store_name(GetParam())) + ", kill seed " + std::to_string(seed) +
                 " (FT_STATION_KILL_SEED=" + std::to_string(seed) + " repeats it)");
    TempDir dir;
    SharedStore store(GetParam(), dir.path);
    set_pool(store);
    std::vector<StationBench> stations = station_benches(store, dir.path, 2);
    StationBench& killed = stations[0];
    // The first "MAC ADDRESS OK" of each unit is lost on its LAN, so each run
    // stays open (about a second, to the resend) past its allocation: the
    // kill always falls inside open runs, never after the bench is done.
    killed.request.scenario = kFreshUnit +
                              "drop = to_station code:7 text:\"MAC ADDRESS OK\" first:" +
                              std::to_string(kUnitsPerStation) + "\n";
    killed.request.host = kRestartHost + " --kills 3 --min-ms 0 --max-ms 10 --seed " +
                          std::to_string(seed) + " --pid-file " + killed.folder +
                          "/station.pid --after-output " + kOffered + " -- " + killed.request.host;
    run_all(stations);
    for (const StationBench& station : stations) {
        const std::string problem = bench_problem(station);
        ASSERT_TRUE(problem.empty()) << problem;
    }
    const std::map<UnitKey, UnitSeen> units = units_seen(stations);
    const StoreView view = read_store(store);
    const std::string killed_log = killed.run.result["host"]["stderr"].get<std::string>();
    int kills = 0;
    for (std::size_t at = killed_log.find("restart-host: killed pid"); at != std::string::npos;
         at = killed_log.find("restart-host: killed pid", at + 1))
        ++kills;
    ASSERT_GT(kills, 0) << killed.name << " was never killed:\n" << killed_log;
    // Each kill comes within 10 ms of restart-host reading an offer's line,
    // and the lost "MAC ADDRESS OK" keeps the run open for the unit's 1 s
    // resend wait past it: a station started again carries on open runs.
    EXPECT_NE(killed_log.find("left open by an earlier station carried on"), std::string::npos)
        << "premise not met: no kill of " << killed.name
        << " fell inside an open run (the resend wait after an offer did not outlast the "
           "kill's on this machine):\n"
        << killed_log;

    const std::vector<std::string> findings = store_promises(view, units, names_of(stations));
    EXPECT_TRUE(findings.empty()) << kills << " kills of " << killed.name << ":\n"
                                  << joined(findings) << killed_log;
    std::map<std::string, int> verdicts;
    for (const auto& [key, unit] : units) {
        const std::vector<json> runs = view.runs_of(key);
        for (const json& run : runs)
            ++verdicts[run["verdict"].is_string() ? run["verdict"].get<std::string>() : "open"];
        if (key.first == killed.name) {
            // A unit of the killed station may lose its run to the kills (a
            // request past its resends), visibly; its run is never split.
            EXPECT_LE(runs.size(), 1u) << story(view, units, key) << killed_log;
            continue;
        }
        // The other station's units saw nothing of it.
        ASSERT_EQ(runs.size(), 1u) << story(view, units, key) << killed_log;
        EXPECT_EQ(runs[0]["verdict"], "PASS") << story(view, units, key) << killed_log;
        EXPECT_EQ(unit.exit_status.value_or(-1), 0) << story(view, units, key);
    }
    std::cout << store_name(GetParam()) << ", seed " << seed << ": " << kills << " kills of "
              << killed.name << ", verdicts " << json(verdicts).dump() << "\n";
}

INSTANTIATE_TEST_SUITE_P(Bench, StationKilledWhileAllocating,
                         ::testing::Values(StoreKind::sqlite, StoreKind::postgresql),
                         [](const auto& info) { return std::string(store_name(info.param)); });

}  // namespace
}  // namespace station
