// Two diagnostic stations on one LAN, both answering every unit's discovery:
// each unit talks to one of them, and the other one says so loudly unless the
// two record into one database.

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
const std::string kWarning = "was answered here but talks to another station";

struct TwoStationsCase {
    const char* name;
    bool shared_database;
};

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

INSTANTIATE_TEST_SUITE_P(Bench, TwoStations,
                         ::testing::Values(TwoStationsCase{"own_pools", false},
                                           TwoStationsCase{"one_shared_database", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace station
