// The real appliance program on the simulated bench against the real diaghost,
// with the factory's faults: the station killed outright (kill -9) and started
// again while units run, or dying between an address's commit and its reply;
// datagrams lost at random on the LAN, and chosen requests or replies lost; a
// unit that already carries an address of the pool. Whatever happens, the
// station's word must stay true: a PASS record matches what the unit really
// did, no address goes to two units, an address is "programmed" only in the
// EEPROM of the unit it names, and a run is neither split nor recorded twice.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "bench_client.h"
#include "hostlink/link_timings.h"
#include "test_support.h"
#include "testkit_programs.h"

namespace station {
namespace {

using namespace station::testing;
using nlohmann::json;
using testkit::why_bench_cannot_run;

const std::string kDiaghost = programs::diaghost;
const std::string kProgram = programs::factorytest;
const std::string kRestartHost = programs::restart_host;
// The start of every console line about a unit: a station that writes one
// serves. Frantic kills wait for it, so that a station slow to start on a
// loaded machine is still killed while it serves (and not only while it
// starts).
const std::string kServing = "[";
// A unit's question on the console. Where the case loses the answers to the
// first questions on the LAN, the unit whose question shows first waits
// QUESTION_RESEND_MS before it asks again: its run is open for that long
// after the line, whatever the machine's speed, and the first kill is aimed
// there.
const std::string kQuestionShown = "QUESTION:";

const std::string kFactoryEeprom = "00:11:22:33:44:55";
const std::string kFreshUnit =
    "eeprom_address = " + kFactoryEeprom + "\nfirmware_version = 1.0.0\n";
const std::string kPool = "02:00:5e:00:53:01-02:00:5e:00:53:ff";
const std::string kBanner = "Kavrel Automated Testing and Initialization";

// The station killed and restarted by restart-host while the units run.
struct Kills {
    int count = 0;
    int min_ms = 0;
    int max_ms = 0;
    int seed = 0;
    // Each wait starts once the station has written this on its console
    // (restart-host --after-output); empty: from the station's start.
    std::string after_output;
    // The first wait starts once the station has written this instead
    // (--first-after-output); empty: as the others.
    std::string first_after_output;
};

// One bench run: its units, the scenario lines beyond a fresh good unit, the
// station's answer and how it is killed.
struct BenchSetup {
    int units = 1;
    std::string scenario_extra;
    std::string answer = "yes";
    std::vector<std::string> station_options;  // diaghost options beyond the usual ones
    std::optional<Kills> kills;
    bool restart_crashed = false;    // a station that dies by itself is started again
    bool one_after_another = false;  // each unit starts once the one before found the station
    int time_limit_s = 120;
};

// What the bench saw one unit do.
struct UnitFacts {
    std::optional<int> exit_status;  // none when the bench killed it
    std::string eeprom;
    std::optional<long long> clock_offset_s;  // the unit's clock against the machine's
    std::string clock_now;
    std::string stdout_text;

    std::string exit_text() const {
        return exit_status ? std::to_string(*exit_status) : std::string("none");
    }
};

// Everything a bench run left to judge: the bench's result, the station's
// records and its pool.
struct BenchOutcome {
    int status = -1;
    std::string output;  // ftbench's own output
    json result;
    std::map<std::string, UnitFacts> units;  // by address
    json runs = json::array();
    std::string pool_text;
    std::vector<PoolLine> pool;
    std::string problem;  // why the run could not be judged; empty when it can
    int kills_done = 0;

    std::vector<json> runs_of(const std::string& unit) const {
        std::vector<json> found;
        for (const json& run : runs) {
            if (run["unit"] == unit)
                found.push_back(run);
        }
        return found;
    }

    const PoolLine* pool_line(const std::string& address) const {
        for (const PoolLine& line : pool) {
            if (line.address == address)
                return &line;
        }
        return nullptr;
    }

    // The unit's records (verdict, reason, messages) and its output, for a
    // failure message.
    std::string story(const std::string& unit) const {
        std::string text = "unit " + unit + ":\n";
        for (const json& run : runs_of(unit)) {
            text += "  record " + run["id"].dump() + ": " + run["verdict"].dump() + " (" +
                    run["verdict_reason"].dump() + "), end " + run["end_reason"].dump() + ", mac " +
                    run["mac_address"].dump() + ", discrepancies " + run["discrepancies"].dump() +
                    "\n";
            for (const json& message : run["messages"])
                text += "    [" + message["status"].dump() + "] " +
                        message["text"].get<std::string>() + "\n";
            for (const json& question : run["questions"])
                text += "    question " + question["text"].dump() + " answer " +
                        question["answer"].dump() + "\n";
        }
        auto facts = units.find(unit);
        if (facts != units.end()) {
            text += "  exit status " + facts->second.exit_text() + ", EEPROM " +
                    facts->second.eeprom + ", clock " + facts->second.clock_now + "\n";
            text += "  stdout:\n" + facts->second.stdout_text;
        }
        return text;
    }
};

int count_text(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Runs the bench once with the station's database in dir (kept between
// runs); unit, when given, replaces the fresh good unit's scenario lines.
BenchOutcome run_bench(const TempDir& dir, const BenchSetup& setup,
                       const std::optional<std::string>& unit = std::nullopt) {
    BenchOutcome outcome;
    const std::string db = dir.path + "/station.db";
    // No --runs: a restarted station counts only the runs ended after its own
    // start; the bench stops the host with SIGTERM once every unit has ended.
    std::string host = kDiaghost + " --db " + db + " --mac-pool " + kPool + " --answer " +
                       setup.answer + " --colour never --no-records";
    for (const std::string& option : setup.station_options)
        host += " " + option;
    if (setup.kills || setup.restart_crashed) {
        const Kills kills = setup.kills.value_or(Kills{});
        host = kRestartHost + " --kills " + std::to_string(kills.count) + " --min-ms " +
               std::to_string(kills.min_ms) + " --max-ms " + std::to_string(kills.max_ms) +
               " --seed " + std::to_string(kills.seed) + " --pid-file " + dir.path +
               "/station.pid" + (setup.restart_crashed ? " --restart-crashed" : "") +
               (kills.after_output.empty() ? "" : " --after-output " + kills.after_output) +
               (kills.first_after_output.empty()
                    ? ""
                    : " --first-after-output " + kills.first_after_output) +
               " -- " + host;
    }
    testkit::BenchRequest request;
    request.program = kProgram;
    request.scenario = unit.value_or(kFreshUnit) + setup.scenario_extra + "\n";
    request.host = host;
    request.bench_options = {"--units", std::to_string(setup.units)};
    if (setup.one_after_another)
        request.bench_options.insert(request.bench_options.end(),
                                     {"--start-after", "Discovered Host:"});
    request.time_limit = setup.time_limit_s;
    const testkit::BenchRun run = testkit::run_on_bench(request, dir.path);
    outcome.status = run.bench_exit;
    outcome.output = run.bench_output();
    if (run.result.is_null()) {
        outcome.problem = "the bench wrote no result (status " + std::to_string(outcome.status) +
                          "): " + outcome.output;
        return outcome;
    }
    outcome.result = run.result;
    // One unit's result is the unit itself; several are listed under "units".
    const json units =
        outcome.result.contains("units") ? outcome.result["units"] : json::array({outcome.result});
    for (const json& unit : units) {
        UnitFacts facts;
        if (unit["exit_status"].is_number())
            facts.exit_status = unit["exit_status"].get<int>();
        if (unit["eeprom_address"].is_string())
            facts.eeprom = unit["eeprom_address"].get<std::string>();
        const json& clock = unit["clock"];
        if (clock.is_object() && clock["offset_seconds"].is_number())
            facts.clock_offset_s = clock["offset_seconds"].get<long long>();
        if (clock.is_object() && clock["now"].is_string())
            facts.clock_now = clock["now"].get<std::string>();
        if (unit["stdout"].is_string())
            facts.stdout_text = unit["stdout"].get<std::string>();
        outcome.units[unit["bench"]["appliance_address"]] = facts;
    }
    if (outcome.units.size() != static_cast<std::size_t>(setup.units))
        outcome.problem = "the bench reported " + std::to_string(outcome.units.size()) +
                          " units, not " + std::to_string(setup.units);
    const json& host_result = outcome.result["host"];
    if (host_result.is_object() && host_result["stderr"].is_string())
        outcome.kills_done =
            count_text(host_result["stderr"].get<std::string>(), "restart-host: killed pid ");

    std::string report;
    if (run_process(kDiaghost, {"report", "--db", db, "--json", "-"}, report) != 0) {
        outcome.problem = "diaghost report failed: " + report;
        return outcome;
    }
    outcome.runs = json::parse(report);
    if (run_process(kDiaghost, {"pool", "--db", db}, outcome.pool_text) != 0) {
        outcome.problem = "diaghost pool failed: " + outcome.pool_text;
        return outcome;
    }
    outcome.pool = pool_lines(outcome.pool_text);
    return outcome;
}

// The unit's clock took the station's time (within minutes, against the
// test time of 2003 it is set to before).
bool clock_set_to_station_time(const UnitFacts& facts) {
    return facts.clock_offset_s && std::llabs(*facts.clock_offset_s) < 600;
}

bool clock_left_at_test_time(const UnitFacts& facts) {
    return facts.clock_now.rfind("2003-", 0) == 0;
}

// What the station promises under any fault, checked against the bench's
// view of the units: each finding names the unit and what was seen.
std::vector<std::string> broken_promises(const BenchOutcome& outcome) {
    std::vector<std::string> found;
    // A PASS is the unit's reality: it ended well, carries the recorded
    // address, the pool holds that address as programmed for it, and its clock
    // took the station's time.
    for (const json& run : outcome.runs) {
        if (run["verdict"] != "PASS")
            continue;
        const std::string unit = run["unit"];
        auto facts = outcome.units.find(unit);
        if (facts == outcome.units.end()) {
            found.push_back("PASS record " + run["id"].dump() +
                            " of no unit on the bench: " + unit);
            continue;
        }
        std::vector<std::string> wrong;
        if (facts->second.exit_status != 0)
            wrong.push_back("the unit's exit status is " + facts->second.exit_text());
        if (!run["mac_address"].is_string() || run["mac_address"] != facts->second.eeprom)
            wrong.push_back("the record's address " + run["mac_address"].dump() +
                            " is not the EEPROM's " + facts->second.eeprom);
        const PoolLine* line =
            run["mac_address"].is_string() ? outcome.pool_line(run["mac_address"]) : nullptr;
        if (line == nullptr || line->state != "programmed" || line->unit != unit)
            wrong.push_back("the pool does not hold the address as programmed for this unit");
        if (!clock_set_to_station_time(facts->second))
            wrong.push_back("the unit's clock was not set to the station's time");
        if (run["kind"] != "factory sequence" || run["banner"] != kBanner)
            wrong.push_back("the record is not the factory sequence with its banner");
        for (const std::string& why : wrong)
            found.push_back("false PASS, record " + run["id"].dump() + ": " + why + "\n" +
                            outcome.story(unit));
    }
    // No address in two units.
    std::map<std::string, std::vector<std::string>> holders;
    for (const auto& [unit, facts] : outcome.units) {
        if (facts.eeprom != kFactoryEeprom)
            holders[facts.eeprom].push_back(unit);
    }
    for (const auto& [address, units] : holders) {
        if (units.size() > 1) {
            std::string text = "address " + address + " is in the EEPROM of";
            for (const std::string& unit : units)
                text += " " + unit;
            text += "\n";
            text += outcome.pool_text;
            found.push_back(text);
        }
    }
    // "programmed" only where the unit it names holds it.
    for (const PoolLine& line : outcome.pool) {
        if (line.state != "programmed")
            continue;
        auto facts = outcome.units.find(line.unit);
        if (facts == outcome.units.end() || facts->second.eeprom != line.address)
            found.push_back("the pool says " + line.address + " programmed by " + line.unit +
                            ", whose EEPROM holds " +
                            (facts == outcome.units.end() ? "nothing" : facts->second.eeprom) +
                            "\n" + outcome.story(line.unit));
    }
    // A unit that never starts again has one run: never split, never two.
    for (const auto& [unit, facts] : outcome.units) {
        if (outcome.runs_of(unit).size() > 1)
            found.push_back("unit " + unit + " has " +
                            std::to_string(outcome.runs_of(unit).size()) + " records\n" +
                            outcome.story(unit));
    }
    // A resent message is recorded once.
    for (const json& run : outcome.runs) {
        std::set<std::pair<int, std::string>> seen;
        for (const json& message : run["messages"]) {
            if (!seen.insert({message["status"].get<int>(), message["text"].get<std::string>()})
                     .second)
                found.push_back("record " + run["id"].dump() + " holds \"" +
                                message["text"].get<std::string>() + "\" twice\n" +
                                outcome.story(run["unit"]));
        }
    }
    return found;
}

std::string joined(const std::vector<std::string>& findings) {
    std::string text;
    for (const std::string& finding : findings)
        text += "- " + finding + "\n";
    return text;
}

std::string case_name(const char* name) {
    std::string text;
    for (const char* p = name; *p; ++p)
        text += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return text;
}

// ---------------------------------------------------------------------------
// The station killed with SIGKILL and started again while units run.

// A unit's run takes well under a second without faults (35 ms for 8 units
// on a fast machine). The first answers to the LED question are lost on the
// LAN, so each unit asks again (every QUESTION_RESEND_MS) and its run stays
// open for seconds, as with an operator slow to look. The first kill is aimed
// at the first question shown, so it meets that unit's open run on any
// machine; the test checks that it came well inside the unit's wait and says
// so when it did not. The later kills come a few hundred ms apart from each
// restart (also while the station starts), which leaves the station up
// nearly all the time, so no request of a unit is lost five times. Where the
// station is killed more often (frantic: each kill 20 to 80 ms after the
// restarted station's first console line), or replies are also lost, a unit
// may lose a whole exchange: there only the promises that hold under any
// fault are checked (resends then meet restarted stations all the time).
struct KillCase {
    const char* name;
    int units;
    const char* answer;
    Kills kills;
    const char* lan_faults;  // scenario lines
    bool exchanges_may_fail;
    bool one_after_another;
};

void PrintTo(const KillCase& c, std::ostream* out) {
    *out << c.name;
}

struct StationKills : ::testing::TestWithParam<KillCase> {};

// How long after the text it waited for restart-host's first kill came, from
// its log; none when the first kill was not aimed at a text.
std::optional<long long> first_aimed_kill_ms(const std::string& host_log) {
    const std::size_t kill = host_log.find("restart-host: killed pid ");
    if (kill == std::string::npos)
        return std::nullopt;
    const std::string line = host_log.substr(kill, host_log.find('\n', kill) - kill);
    const std::string after = " ms after its output showed";
    const std::size_t end = line.find(after);
    if (end == std::string::npos)
        return std::nullopt;
    const std::size_t start = line.rfind(' ', end - 1);
    return std::stoll(line.substr(start + 1, end - start - 1));
}

// Every run carries on across the restarts: one record per unit, from banner
// to end marker. Good units all pass with their own address, each offered
// once and programmed; refused LEDs fail every run on the failure message,
// however many restarts came after it was posted.
TEST_P(StationKills, RunsCarryOnAcrossRestarts) {
    const KillCase& c = GetParam();
    std::string why = why_bench_cannot_run(*c.lan_faults != '\0');
    if (!why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    BenchSetup setup;
    setup.units = c.units;
    setup.answer = c.answer;
    setup.kills = c.kills;
    setup.one_after_another = c.one_after_another;
    setup.scenario_extra = c.lan_faults;
    BenchOutcome outcome = run_bench(dir, setup);
    ASSERT_TRUE(outcome.problem.empty()) << c.name << ": " << outcome.problem;
    const std::string host_log = outcome.result["host"]["stderr"];
    EXPECT_EQ(outcome.result["all_ended"], true) << c.name << ": " << outcome.output;
    // The premise: the first kill met the open run of the unit whose question
    // showed first, which waits QUESTION_RESEND_MS for its lost answer. Half of
    // it is left for the time between the unit's send and restart-host
    // reading the line.
    const std::optional<long long> first_kill_ms = first_aimed_kill_ms(host_log);
    ASSERT_TRUE(first_kill_ms.has_value())
        << c.name << ": the station was never killed after a question showed ("
        << outcome.kills_done << " kills)\n"
        << host_log;
    ASSERT_LT(*first_kill_ms, QUESTION_RESEND_MS / 2)
        << c.name << ": premise not met: the first kill came " << *first_kill_ms
        << " ms after the first question showed, too near the unit's resend after "
        << QUESTION_RESEND_MS << " ms to be sure its run was still open (restart-host was "
        << "held back that long)\n"
        << host_log;
    // The restarted station says when it takes up runs its predecessor left open.
    EXPECT_GT(count_text(host_log, "left open by an earlier station carried on"), 0)
        << c.name << ": the station was killed " << *first_kill_ms
        << " ms after a question showed, inside its unit's open run, yet no restarted station "
           "carried on a run ("
        << outcome.kills_done << " kills)\n"
        << host_log;
    EXPECT_EQ(count_text(host_log, "ended by itself"), 0) << c.name << ": " << host_log;

    std::vector<std::string> findings = broken_promises(outcome);
    EXPECT_TRUE(findings.empty()) << c.name << " (" << outcome.kills_done << " kills):\n"
                                  << joined(findings);
    const bool good = std::string(c.answer) == "yes";
    std::map<std::string, int> verdicts;
    for (const json& run : outcome.runs) {
        ++verdicts[run["verdict"].is_string() ? run["verdict"].get<std::string>() : "open"];
        if (!good) {
            EXPECT_NE(run["verdict"], "PASS") << c.name << ": " << outcome.story(run["unit"]);
        }
    }
    std::cout << c.name << ": " << outcome.kills_done << " kills, "
              << count_text(host_log, "answered again")
              << " resends answered from memory, verdicts " << json(verdicts).dump() << "\n";
    if (c.exchanges_may_fail)
        return;
    // Restarts take a while (much longer in a sanitizer build on a busy
    // machine): a unit can lose all five sends of one request to them. Its run
    // then fails on the station's own word, "requests never received", and
    // counts as lost rather than judged; most runs must not be.
    std::set<std::string> lost;
    for (const auto& [unit, facts] : outcome.units) {
        std::vector<json> runs = outcome.runs_of(unit);
        // The same for a unit whose every discovery fell into restarts: it
        // fails on its own, with no run recorded.
        if (runs.empty() && facts.exit_status.value_or(0) != 0 &&
            facts.stdout_text.find("Error discovering host") != std::string::npos) {
            lost.insert(unit);
            continue;
        }
        ASSERT_EQ(runs.size(), 1u) << c.name << ": " << outcome.story(unit);
        const json& run = runs[0];
        EXPECT_EQ(run["end_reason"], "end marker") << c.name << ": " << outcome.story(unit);
        const std::string reason =
            run["verdict_reason"].is_string() ? run["verdict_reason"].get<std::string>() : "";
        // The lost request may be the banner itself.
        if (run["verdict"] == "FAIL" &&
            reason.find("requests never received") != std::string::npos) {
            lost.insert(unit);
            continue;
        }
        EXPECT_EQ(run["banner"], kBanner) << c.name << ": " << outcome.story(unit);
        if (good) {
            EXPECT_EQ(run["verdict"], "PASS") << c.name << ": " << outcome.story(unit);
            EXPECT_EQ(facts.exit_status.value_or(-1), 0) << c.name << ": " << outcome.story(unit);
        } else {
            EXPECT_EQ(run["verdict"], "FAIL") << c.name << ": " << outcome.story(unit);
            EXPECT_NE(reason.find("LED test failed: answered no"), std::string::npos)
                << c.name << ": " << outcome.story(unit);
        }
    }
    EXPECT_LE(lost.size() * 2, outcome.units.size())
        << c.name << ": most runs lost a request to the restarts";
    // A resend after a restart gets the address offered before: one per unit.
    EXPECT_LE(outcome.pool.size(), outcome.units.size()) << c.name << ":\n" << outcome.pool_text;
    for (const PoolLine& line : outcome.pool) {
        if (lost.count(line.unit) == 0) {
            EXPECT_EQ(line.state, "programmed") << c.name << ":\n" << outcome.pool_text;
        }
    }
    std::size_t offered_to_judged = 0;
    for (const PoolLine& line : outcome.pool)
        offered_to_judged += lost.count(line.unit) == 0 ? 1 : 0;
    EXPECT_EQ(offered_to_judged, outcome.units.size() - lost.size()) << c.name << ":\n"
                                                                     << outcome.pool_text;
}

// The first answers to the LED question lost, shared by all units.
constexpr const char* kAnswersLost8 = "drop = from_station code:6 first:8\n";
constexpr const char* kAnswersLost16 = "drop = from_station code:6 first:16\n";
constexpr const char* kAnswersLost8Of10PercentLost =
    "loss_from_station = 10\ndrop = from_station code:6 first:8\n";

INSTANTIATE_TEST_SUITE_P(
    Bench, StationKills,
    ::testing::Values(
        KillCase{"good units, 4 at once, killed every 100 to 300 ms",
                 4,
                 "yes",
                 {30, 100, 300, 1, "", kQuestionShown},
                 kAnswersLost8,
                 false,
                 false},
        KillCase{"good units, 8 at once, killed every 100 to 300 ms",
                 8,
                 "yes",
                 {30, 100, 300, 2, "", kQuestionShown},
                 kAnswersLost16,
                 false,
                 false},
        KillCase{"good units, 8 one after another, killed every 100 to 300 ms",
                 8,
                 "yes",
                 {30, 100, 300, 3, "", kQuestionShown},
                 kAnswersLost16,
                 false,
                 true},
        KillCase{"refused LEDs, 8 at once, killed every 100 to 300 ms",
                 8,
                 "no",
                 {30, 100, 300, 4, "", kQuestionShown},
                 kAnswersLost16,
                 false,
                 false},
        KillCase{"good units, 8 at once, 10 percent of replies lost, killed every 100 to 300 ms",
                 8,
                 "yes",
                 {30, 100, 300, 7, "", kQuestionShown},
                 kAnswersLost8Of10PercentLost,
                 true,
                 false},
        KillCase{"frantic, good units, 8 at once, killed every 20 to 80 ms of serving",
                 8,
                 "yes",
                 {60, 20, 80, 5, kServing, kQuestionShown},
                 kAnswersLost8,
                 true,
                 false},
        KillCase{"frantic, refused LEDs, 8 at once, killed every 20 to 80 ms of serving",
                 8,
                 "no",
                 {60, 20, 80, 6, kServing, kQuestionShown},
                 kAnswersLost8,
                 true,
                 false}),
    [](const auto& info) { return case_name(info.param.name); });

// The station dies at the worst moment for the pool: each allocation is
// committed, then the station is killed before the reply leaves. The unit's
// resend reaches a new station, which must answer it with the address already
// offered, not a second one.
struct CrashCase {
    const char* name;
    int units;
    const char* answer;
};

void PrintTo(const CrashCase& c, std::ostream* out) {
    *out << c.name;
}

struct StationCrashes : ::testing::TestWithParam<CrashCase> {};

TEST_P(StationCrashes, AddressCommittedBeforeTheReplyIsResentNotGivenAgain) {
    std::string why = why_bench_cannot_run(false);
    if (!why.empty())
        GTEST_SKIP() << why;
    const CrashCase& c = GetParam();
    TempDir dir;
    BenchSetup setup;
    setup.units = c.units;
    setup.answer = c.answer;
    setup.station_options = {"--test-crash-after-allocation"};
    setup.restart_crashed = true;
    BenchOutcome outcome = run_bench(dir, setup);
    ASSERT_TRUE(outcome.problem.empty()) << c.name << ": " << outcome.problem;
    const std::string host_log = outcome.result["host"]["stderr"];
    EXPECT_EQ(outcome.result["all_ended"], true) << c.name << ": " << outcome.output;
    std::vector<std::string> findings = broken_promises(outcome);
    EXPECT_TRUE(findings.empty()) << c.name << ":\n" << joined(findings);

    // One crash per allocation, and never a second allocation for a unit: a
    // resend is answered with the address committed before the crash.
    const int crashes = count_text(host_log, "died of signal 9");
    EXPECT_EQ(static_cast<std::size_t>(crashes), outcome.pool.size())
        << c.name << ":\n"
        << outcome.pool_text << host_log;
    std::map<std::string, int> offers;
    int pool_programmed = 0;
    for (const PoolLine& line : outcome.pool) {
        ++offers[line.unit];
        pool_programmed += line.state == "programmed" ? 1 : 0;
    }
    const bool good = std::string(c.answer) == "yes";
    int programmed = 0;
    int programmed_unheard = 0;  // the station never heard it was
    for (const auto& [unit, facts] : outcome.units) {
        EXPECT_LE(offers[unit], 1) << c.name << ": " << unit << " was offered two addresses\n"
                                   << outcome.pool_text;
        std::vector<json> runs = outcome.runs_of(unit);
        ASSERT_EQ(runs.size(), 1u) << c.name << ": " << outcome.story(unit);
        const json& run = runs[0];
        EXPECT_EQ(run["end_reason"], "end marker") << c.name << ": " << outcome.story(unit);
        const std::string reason = run["verdict_reason"].get<std::string>();
        if (!good) {
            EXPECT_EQ(run["verdict"], "FAIL") << c.name << ": " << outcome.story(unit);
            EXPECT_NE(reason.find("LED test failed: answered no"), std::string::npos)
                << c.name << ": " << outcome.story(unit);
        }
        if (facts.eeprom != kFactoryEeprom) {
            ++programmed;
            // The pool holds it programmed once the station hears "MAC
            // ADDRESS OK". Restarts slow enough to take all five sends of it
            // (a loaded machine: the station crashes at every unit's
            // allocation) leave it offered, and the run says a request never
            // came.
            const PoolLine* line = outcome.pool_line(facts.eeprom);
            bool heard = false;
            for (const json& message : run["messages"])
                heard = heard || message["text"] == "MAC ADDRESS OK";
            if (line != nullptr && line->state == "offered" && !heard) {
                ++programmed_unheard;
                EXPECT_NE(reason.find("requests never received"), std::string::npos)
                    << c.name << ": " << outcome.story(unit);
            }
            continue;
        }
        // Units resend in step, so a crash can also take the resends of others
        // waiting in its socket: a unit may spend all five sends so. It then
        // fails honestly, and its address (if it got that far) stays offered.
        EXPECT_EQ(run["verdict"], "FAIL") << c.name << ": " << outcome.story(unit);
        EXPECT_NE(reason.find("failure: NO MAC ADDRESSES AVAILABLE"), std::string::npos)
            << c.name << ": " << outcome.story(unit);
    }
    EXPECT_EQ(programmed - programmed_unheard, pool_programmed) << c.name << ":\n"
                                                                << outcome.pool_text;
    // Each address that reached a unit went out first in a reply the crash
    // stopped, and then in the answer to a resend.
    EXPECT_GE(count_text(host_log, "repeat of CMD_GET_MAC_ADDRESS"), programmed) << c.name << ":\n"
                                                                                 << host_log;
    // A resend reaches the station started again only if it serves within
    // the unit's 4 s of resends: a premise on the machine's speed, named here.
    EXPECT_GT(programmed, 0) << c.name
                             << ": no unit got an address (premise: a station started again "
                                "serves before the unit's five sends, 1 s apart, run out)\n"
                             << host_log;
    if (good) {
        // A programmed unit passes, unless the crashes took all five sends of one
        // of its requests: then the station, missing it, says so.
        for (const json& run : outcome.runs) {
            if (outcome.units.at(run["unit"]).eeprom == kFactoryEeprom || run["verdict"] == "PASS")
                continue;
            EXPECT_NE(run["verdict_reason"].get<std::string>().find("requests never received"),
                      std::string::npos)
                << c.name << ": " << outcome.story(run["unit"]);
        }
    }
    std::cout << c.name << ": " << crashes << " crashes, " << programmed << " of "
              << outcome.units.size() << " units programmed\n";
}

INSTANTIATE_TEST_SUITE_P(Bench, StationCrashes,
                         ::testing::Values(CrashCase{"good units, 8 at once", 8, "yes"},
                                           CrashCase{"refused LEDs, 4 at once", 4, "no"}),
                         [](const auto& info) { return case_name(info.param.name); });

// ---------------------------------------------------------------------------
// Datagrams lost at random both ways.

struct LossCase {
    const char* name;
    int loss_percent;
    const char* answer;
    int time_limit_s;
};

void PrintTo(const LossCase& c, std::ostream* out) {
    *out << c.name;
}

struct RandomLoss : ::testing::TestWithParam<LossCase> {};

// However many datagrams are lost, no record passes that the unit did not
// pass, and no address goes to two units; without loss every unit passes.
TEST_P(RandomLoss, NoFalsePass) {
    const LossCase& c = GetParam();
    std::string why = why_bench_cannot_run(c.loss_percent > 0);
    if (!why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    BenchSetup setup;
    setup.units = 8;
    setup.answer = c.answer;
    setup.time_limit_s = c.time_limit_s;
    if (c.loss_percent > 0)
        setup.scenario_extra = "loss_to_station = " + std::to_string(c.loss_percent) +
                               "\nloss_from_station = " + std::to_string(c.loss_percent) + "\n";
    BenchOutcome outcome = run_bench(dir, setup);
    ASSERT_TRUE(outcome.problem.empty()) << c.name << ": " << outcome.problem;
    const json& faults = outcome.result["lan_faults"];
    if (c.loss_percent > 0) {
        ASSERT_TRUE(faults.is_object()) << c.name << ": no lan_faults in the result";
        EXPECT_GT(faults["dropped_to_station"].get<long long>() +
                      faults["dropped_from_station"].get<long long>(),
                  0)
            << c.name << ": the bench lost nothing: " << faults.dump();
    }

    std::vector<std::string> findings = broken_promises(outcome);
    EXPECT_TRUE(findings.empty()) << c.name << " (lost: " << faults.dump() << "):\n"
                                  << joined(findings);
    std::map<std::string, int> verdicts;
    for (const json& run : outcome.runs) {
        ++verdicts[run["verdict"].is_string() ? run["verdict"].get<std::string>() : "open"];
        if (std::string(c.answer) == "no") {
            EXPECT_NE(run["verdict"], "PASS") << c.name << ": " << outcome.story(run["unit"]);
        }
    }
    if (c.loss_percent == 0 && std::string(c.answer) == "yes") {
        for (const auto& [unit, facts] : outcome.units) {
            std::vector<json> runs = outcome.runs_of(unit);
            ASSERT_EQ(runs.size(), 1u) << c.name << ": " << outcome.story(unit);
            EXPECT_EQ(runs[0]["verdict"], "PASS") << c.name << ": " << outcome.story(unit);
        }
    }
    std::cout << c.name << ": lost "
              << (faults.is_object()
                      ? faults["dropped_to_station"].dump() + " to and " +
                            faults["dropped_from_station"].dump() + " from the station"
                      : std::string("nothing"))
              << ", verdicts " << json(verdicts).dump() << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Bench, RandomLoss,
    ::testing::Values(LossCase{"good units, no loss", 0, "yes", 120},
                      LossCase{"good units, 5 percent lost each way", 5, "yes", 180},
                      LossCase{"good units, 20 percent lost each way", 20, "yes", 180},
                      LossCase{"good units, 50 percent lost each way", 50, "yes", 150},
                      LossCase{"refused LEDs, 20 percent lost each way", 20, "no", 180}),
    [](const auto& info) { return case_name(info.param.name); });

// ---------------------------------------------------------------------------
// Chosen requests or replies lost every time (or the first time).

// What the pool must show for the first address of the run.
enum class PoolAfter { any, programmed, offered };

struct DropCase {
    const char* name;
    const char* drop;  // the scenario's drop items
    const char* answer;
    const char* verdict;
    const char* reason_part;  // the verdict_reason holds it; "" for no check
    PoolAfter pool;
    bool clock_at_test_time;  // the unit's clock never took the station's time
};

void PrintTo(const DropCase& c, std::ostream* out) {
    *out << c.name;
}

struct SelectiveDrops : ::testing::TestWithParam<DropCase> {};

// Two units on the LAN, each with the same datagrams lost: the station judges
// each from what it holds, never from what it did not see.
TEST_P(SelectiveDrops, VerdictFollowsWhatTheStationHolds) {
    std::string why = why_bench_cannot_run(true);
    if (!why.empty())
        GTEST_SKIP() << why;
    const DropCase& c = GetParam();
    TempDir dir;
    BenchSetup setup;
    setup.units = 2;
    setup.answer = c.answer;
    setup.scenario_extra = std::string("drop = ") + c.drop + "\n";
    BenchOutcome outcome = run_bench(dir, setup);
    ASSERT_TRUE(outcome.problem.empty()) << c.name << ": " << outcome.problem;
    const json& faults = outcome.result["lan_faults"];
    ASSERT_TRUE(faults.is_object()) << c.name << ": no lan_faults in the result";
    EXPECT_GT(faults["dropped_to_station"].get<long long>() +
                  faults["dropped_from_station"].get<long long>(),
              0)
        << c.name << ": the drop never matched: " << faults.dump();
    EXPECT_EQ(outcome.result["all_ended"], true) << c.name << ": " << outcome.output;

    std::vector<std::string> findings = broken_promises(outcome);
    EXPECT_TRUE(findings.empty()) << c.name << ":\n" << joined(findings);
    for (const auto& [unit, facts] : outcome.units) {
        std::vector<json> runs = outcome.runs_of(unit);
        ASSERT_EQ(runs.size(), 1u) << c.name << ": " << outcome.story(unit);
        const json& run = runs[0];
        EXPECT_EQ(run["verdict"], c.verdict) << c.name << ": " << outcome.story(unit);
        if (*c.reason_part) {
            EXPECT_NE(run["verdict_reason"].is_string()
                          ? run["verdict_reason"].get<std::string>().find(c.reason_part)
                          : std::string::npos,
                      std::string::npos)
                << c.name << ": the reason lacks \"" << c.reason_part << "\"\n"
                << outcome.story(unit);
        }
        if (c.clock_at_test_time) {
            EXPECT_TRUE(clock_left_at_test_time(facts)) << c.name << ": " << outcome.story(unit);
        } else {
            EXPECT_TRUE(clock_set_to_station_time(facts)) << c.name << ": " << outcome.story(unit);
        }
        if (c.pool == PoolAfter::any)
            continue;
        // The unit's one offer, in the state its run left it.
        std::vector<PoolLine> offers;
        for (const PoolLine& line : outcome.pool) {
            if (line.unit == unit)
                offers.push_back(line);
        }
        ASSERT_EQ(offers.size(), 1u) << c.name << ": " << unit << "\n" << outcome.pool_text;
        EXPECT_EQ(offers[0].state, c.pool == PoolAfter::programmed ? "programmed" : "offered")
            << c.name << ":\n"
            << outcome.pool_text << outcome.story(unit);
        if (c.pool == PoolAfter::programmed) {
            EXPECT_EQ(facts.eeprom, offers[0].address) << c.name << ": " << outcome.story(unit);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bench, SelectiveDrops,
    ::testing::Values(
        DropCase{"lost time request", "to_station code:1", "yes", "FAIL", "step missing: clock",
                 PoolAfter::programmed, true},
        DropCase{"lost failure message with the LEDs refused", "to_station code:7 status:4", "no",
                 "FAIL", "requests never received", PoolAfter::programmed, false},
        DropCase{"lost LED's OK", "to_station code:7 text:\"LED's OK\"", "yes", "FAIL",
                 "step missing: LED test", PoolAfter::programmed, false},
        DropCase{"lost banner", "to_station code:7 status:1", "yes", "FAIL",
                 "requests never received", PoolAfter::any, false},
        DropCase{"lost MAC ADDRESS OK", "to_station code:7 text:\"MAC ADDRESS OK\"", "yes", "FAIL",
                 "step missing: MAC address", PoolAfter::offered, false},
        DropCase{"lost ATTEMPTING TO SET MAC ADDRESS",
                 "to_station code:7 text:\"ATTEMPTING TO SE\"", "yes", "FAIL",
                 "discrepancy: ", PoolAfter::offered, false},
        DropCase{"every MAC address reply lost", "from_station code:4", "yes", "FAIL", "",
                 PoolAfter::offered, false},
        DropCase{"first MAC address reply lost", "from_station code:4 first:1", "yes", "PASS", "",
                 PoolAfter::programmed, false},
        DropCase{"first three answers to the LED question lost", "from_station code:6 first:3",
                 "yes", "PASS", "", PoolAfter::programmed, false},
        DropCase{"lost end marker", "to_station code:7 status:2", "yes", "INCOMPLETE", "",
                 PoolAfter::programmed, false}),
    [](const auto& info) { return case_name(info.param.name); });

// ---------------------------------------------------------------------------
// A unit that comes to the station already carrying an address of the pool
// that this database never gave out (programmed at a station whose pool
// overlaps, or before the database was restored from an older copy). It
// keeps its address; the next fresh unit must not be given the same one.

TEST(PoolAddressInUse, AddressAUnitAlreadyCarriesIsNotOfferedToAnother) {
    std::string why = why_bench_cannot_run(false);
    if (!why.empty())
        GTEST_SKIP() << why;
    TempDir dir;
    BenchOutcome first = run_bench(
        dir, BenchSetup{}, "eeprom_address = 02:00:5E:00:53:01\nfirmware_version = 1.0.0\n");
    ASSERT_TRUE(first.problem.empty()) << first.problem;
    ASSERT_EQ(first.units.begin()->second.eeprom, "02:00:5E:00:53:01");
    ASSERT_EQ(first.runs.size(), 1u) << first.story(first.units.begin()->first);
    const std::string told = first.runs[0]["messages"].dump();
    EXPECT_NE(told.find("MAC ADDRESS PREVIOUSLY SET: 02:00:5E:00:53:01"), std::string::npos)
        << first.story(first.units.begin()->first);

    BenchOutcome second = run_bench(dir, BenchSetup{});
    ASSERT_TRUE(second.problem.empty()) << second.problem;
    const auto& [unit, facts] = *second.units.begin();
    EXPECT_NE(facts.eeprom, "02:00:5E:00:53:01")
        << "the station gave 02:00:5E:00:53:01, which the unit before reported it carries, to "
           "another unit\n"
        << first.story(first.units.begin()->first) << second.story(unit) << second.pool_text;
}

}  // namespace
}  // namespace station
