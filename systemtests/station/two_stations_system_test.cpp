// Two diagnostic stations on one LAN, both answering every unit's discovery:
// each unit talks to one of them, and the other one says so loudly unless the
// two record into one database. Beside two that share one, a third with a
// pool of its own is a rogue both of them must call out.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "bench_client.h"
#include "test_support.h"
#include "testkit_programs.h"

namespace station {
namespace {

using namespace station::testing;
using testkit::why_bench_cannot_run;

const std::string kDiaghost = programs::diaghost;
const std::string kRunner = programs::factorytest_run;
// Searched for as part of a longer line that begins with the unit's address, so the wording must
// match the station's console text exactly. If it drifted, the checks that expect no warning would
// still pass.
const std::string kWarning = "was answered here but talks to another station";

struct TwoStationsCase {
    const char* name;
    bool shared_database;
};

// GoogleTest finds this overload by the parameter's type and prints the case name in failure
// messages in place of the struct's raw bytes.
void PrintTo(const TwoStationsCase& c, std::ostream* out) {
    *out << c.name;
}

struct TwoStations : ::testing::TestWithParam<TwoStationsCase> {};

TEST_P(TwoStations, TheStationAUnitLeftSaysSoUnlessTheyShareTheirRecords) {
    std::string why = why_bench_cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    constexpr int kUnits = 4;
    TempDir dir;
    const std::string first_db = dir.path + "/first.db";
    const std::string second_db = GetParam().shared_database ? first_db : dir.path + "/second.db";
    // The reset button test keeps each unit busy for about 3 s, past the
    // station's 1 s wait for a discovered unit to speak again.
    const std::string station =
        " --mac-pool 02:00:5e:00:53:01-02:00:5e:00:53:10 --answer yes"
        " --colour never --no-records --other-station-wait 1";
    testkit::BenchRequest request;
    request.program = kRunner;
    request.program_args = {"reset"};
    request.scenario = "button = after:3\n";
    request.host = kDiaghost + " --db " + first_db + station + " --station first-line";
    request.bench_options = {"--units", std::to_string(kUnits), "--second-host",
                             kDiaghost + " --db " + second_db + station + " --station second-line"};
    const testkit::BenchRun bench = testkit::run_on_bench(request, dir.path);
    ASSERT_EQ(bench.bench_exit, 0) << bench.bench_output();
    const nlohmann::json& result = bench.result;
    ASSERT_EQ(result["units_ended"], kUnits) << result.dump(2);
    const std::string first_view =
        result["host"]["stdout"].get<std::string>() + result["host"]["stderr"].get<std::string>();
    const std::string second_view = result["second_host"]["stdout"].get<std::string>() +
                                    result["second_host"]["stderr"].get<std::string>();
    // The station a unit left decides 1 s after its discovery; one stopped
    // sooner says it could not know. The units' 3 s must have outlasted that.
    for (const std::string* view : {&first_view, &second_view})
        ASSERT_EQ(view->find("whether they talk to another station is not known"),
                  std::string::npos)
            << "premise not met: a station was stopped less than 1 s after a unit's discovery "
               "(the reset test did not outlast the station's wait on this machine):\n"
            << *view;

    // Which station each unit's run went to, from the records.
    std::map<std::string, std::set<std::string>> runs_at;  // unit -> databases with its run
    std::map<std::string, std::string> station_of;         // unit -> the station its run names
    for (const std::string& db : std::set<std::string>{first_db, second_db}) {
        std::string report;
        ASSERT_EQ(run_process(kDiaghost, {"report", "--db", db, "--json", "-"}, report), 0)
            << report;
        for (const auto& run : nlohmann::json::parse(report)) {
            EXPECT_EQ(run["verdict"], "PASS") << run.dump(2);
            runs_at[run["unit"]].insert(db);
            ASSERT_TRUE(run["station"].is_string()) << run.dump(2);
            const std::string named = run["station"];
            station_of[run["unit"]] = named;
            if (GetParam().shared_database) {
                EXPECT_TRUE(named == "first-line" || named == "second-line") << run.dump(2);
            } else {
                EXPECT_EQ(named, db == first_db ? "first-line" : "second-line") << run.dump(2);
            }
        }
    }
    ASSERT_EQ(runs_at.size(), static_cast<std::size_t>(kUnits)) << first_view << second_view;
    for (const auto& unit : result["units"]) {
        const std::string address = unit["bench"]["appliance_address"];
        std::string line = "unit " + address;
        line += " " + kWarning;
        ASSERT_EQ(runs_at[address].size(), 1u) << address << " has runs at both stations";
        if (GetParam().shared_database) {
            EXPECT_EQ(first_view.find(line), std::string::npos) << first_view;
            EXPECT_EQ(second_view.find(line), std::string::npos) << second_view;
            // The station the unit left says so; the one its run names does not.
            const std::string left_note =
                "unit " + address + " talks to another station that records in this database";
            const bool ran_at_first = station_of[address] == "first-line";
            EXPECT_NE((ran_at_first ? second_view : first_view).find(left_note), std::string::npos)
                << address << "'s run names " << station_of[address]
                << "; the other station did not say the unit left it:\n"
                << first_view << second_view;
            EXPECT_EQ((ran_at_first ? first_view : second_view).find(left_note), std::string::npos)
                << address << "'s run names " << station_of[address] << ", which says it left:\n"
                << first_view << second_view;
            continue;
        }
        const bool at_first = runs_at[address].count(first_db) == 1;
        const std::string& left = at_first ? second_view : first_view;
        const std::string& kept = at_first ? first_view : second_view;
        EXPECT_NE(left.find(line), std::string::npos)
            << address << " went to the " << (at_first ? "first" : "second")
            << " station; the other one did not say so:\n"
            << left;
        EXPECT_EQ(kept.find(line), std::string::npos) << kept;
    }
    if (GetParam().shared_database) {
        std::size_t noted = 0;
        for (const std::string* view : {&first_view, &second_view}) {
            for (std::size_t at = view->find("talks to another station that records in this");
                 at != std::string::npos;
                 at = view->find("talks to another station that records in this", at + 1))
                ++noted;
        }
        EXPECT_EQ(noted, static_cast<std::size_t>(kUnits)) << first_view << second_view;
    }
}

// The lambda turns the case name into the test name's suffix, so names must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Bench, TwoStations,
                         ::testing::Values(TwoStationsCase{"own_pools", false},
                                           TwoStationsCase{"one_shared_database", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A station's console and log.
std::string view_of(const nlohmann::json& host) {
    return host["stdout"].get<std::string>() + host["stderr"].get<std::string>();
}

bool has(const std::string& view, const std::string& text) {
    return view.find(text) != std::string::npos;
}

TEST(TwoSharedStationsAndARogue, BothSharedOnesCallOutTheUnitsTheRogueTook) {
    std::string why = why_bench_cannot_run(true);
    if (!why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    const std::string shared_db = dir.path + "/shared.db";
    const std::string rogue_db = dir.path + "/rogue.db";
    // The same range at the rogue as at the shared pool: the danger the alarm is for.
    const std::string station =
        " --mac-pool 02:00:5e:00:53:01-02:00:5e:00:53:10 --answer yes"
        " --colour never --no-records --other-station-wait 1";
    // Where each unit's discovery is answered from, whatever the machine's
    // speed: every other station's answer to it is lost on the LAN after the
    // station sent it (so each still watches the unit). Unit 0 hears only the
    // rogue, unit 1 only the first station, unit 2 only the second; unit 3
    // hears all three and takes whichever comes first.
    struct Aim {
        std::string address;
        std::string station;  // the only station it hears
    };
    const std::vector<Aim> aimed = {
        {"198.18.0.2", "rogue-line"}, {"198.18.0.3", "first-line"}, {"198.18.0.4", "second-line"}};
    constexpr int kUnits = 4;
    testkit::BenchRequest request;
    request.program = kRunner;
    request.program_args = {"reset"};
    // The reset button test keeps each unit busy for about 3 s, past the
    // stations' 1 s wait for a discovered unit to speak again.
    request.scenario =
        "button = after:3\n"
        "drop = from_station code:0 unit:0; from_station code:0 unit:0 station:2;"
        " from_station code:0 unit:1 station:2; from_station code:0 unit:1 station:3;"
        " from_station code:0 unit:2; from_station code:0 unit:2 station:3\n";
    request.host = kDiaghost + " --db " + shared_db + station + " --station first-line";
    request.bench_options = {
        "--units",       std::to_string(kUnits),
        "--second-host", kDiaghost + " --db " + shared_db + station + " --station second-line",
        "--third-host",  kDiaghost + " --db " + rogue_db + station + " --station rogue-line"};
    const testkit::BenchRun bench = testkit::run_on_bench(request, dir.path);
    ASSERT_EQ(bench.bench_exit, 0) << bench.bench_output();
    const nlohmann::json& result = bench.result;
    ASSERT_EQ(result["units_ended"], kUnits) << result.dump(2);
    const std::map<std::string, std::string> views = {
        {"first-line", view_of(result["host"])},
        {"second-line", view_of(result["second_host"])},
        {"rogue-line", view_of(result["third_host"])}};
    std::string all_views;
    for (const auto& [name, view] : views)
        all_views.append("--- ").append(name).append(":\n").append(view);
    for (const auto& [name, view] : views)
        ASSERT_EQ(view.find("whether they talk to another station is not known"), std::string::npos)
            << "premise not met: " << name
            << " was stopped less than 1 s after a unit's discovery (the reset test did not "
               "outlast the station's wait on this machine):\n"
            << view;

    // Where each unit's run is: the station its record names, in one database only.
    std::map<std::string, std::string> station_of;  // unit -> the station its run names
    std::map<std::string, int> runs_of;             // unit -> runs recorded for it
    for (const std::string& db : {shared_db, rogue_db}) {
        std::string report;
        ASSERT_EQ(run_process(kDiaghost, {"report", "--db", db, "--json", "-"}, report), 0)
            << report;
        for (const auto& run : nlohmann::json::parse(report)) {
            EXPECT_EQ(run["verdict"], "PASS") << run.dump(2);
            ASSERT_TRUE(run["station"].is_string()) << run.dump(2);
            const std::string named = run["station"];
            EXPECT_EQ(named == "rogue-line", db == rogue_db) << db << ": " << run.dump(2);
            station_of[run["unit"]] = named;
            ++runs_of[run["unit"]];
        }
    }
    std::string where;
    for (const auto& [unit, named] : station_of)
        where.append(" ").append(unit).append(" at ").append(named).append(";");
    for (const auto& unit : result["units"]) {
        const std::string address = unit["bench"]["appliance_address"];
        ASSERT_EQ(runs_of[address], 1)
            << address << " has " << runs_of[address] << " runs; the units' runs:" << where;
    }
    std::size_t at_rogue = 0;
    for (const auto& [unit, named] : station_of)
        at_rogue += named == "rogue-line" ? 1 : 0;
    for (const Aim& aim : aimed)
        ASSERT_EQ(station_of[aim.address], aim.station)
            << "premise not met: " << aim.address << " heard only " << aim.station
            << "'s discovery answer; the units' runs:" << where;
    ASSERT_TRUE(at_rogue >= 1 && at_rogue < station_of.size())
        << "premise not met: no unit went to the rogue, or none to a shared station; the units' "
           "runs:"
        << where;

    for (const auto& [address, named] : station_of) {
        const std::string unit = "unit " + address;
        std::string alarm = unit;
        alarm.append(" ").append(kWarning);
        const std::string note = unit + " talks to another station that records in this database";
        const bool rogue = named == "rogue-line";
        for (const char* shared : {"first-line", "second-line"}) {
            const std::string& view = views.at(shared);
            // At the rogue: both call it out and neither takes it for the
            // other's. At a shared station: neither calls it out, and only the
            // one it left says it went to the other.
            EXPECT_EQ(has(view, alarm), rogue)
                << address << " ran at " << named << ", and " << shared
                << (rogue ? " did not raise" : " raised") << " the alarm for it:\n"
                << all_views;
            const bool left_here = !rogue && named != shared;
            EXPECT_EQ(has(view, note), left_here)
                << address << " ran at " << named << ", and " << shared
                << (left_here ? " did not say" : " said")
                << " it talks to another station of this database:\n"
                << all_views;
        }
        EXPECT_EQ(has(views.at("rogue-line"), alarm), !rogue)
            << address << " ran at " << named << ", and the rogue "
            << (rogue ? "raised" : "did not raise") << " the alarm for it:\n"
            << all_views;
        EXPECT_FALSE(has(views.at("rogue-line"), note)) << all_views;
    }
}

}  // namespace
}  // namespace station
