// The real appliance program on the simulated bench against the real diaghost:
// the factory sequence end to end, checked through the station's record, its
// MAC pool and what the bench saw the unit do.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>

#include "bench_client.h"
#include "test_support.h"
#include "testkit_programs.h"

namespace station {
namespace {

using namespace station::testing;
using testkit::why_bench_cannot_run;

// Runs three parameterised suites that hand a unit scenario and a diaghost command line to the
// bench, then judge what is left behind. The bench's JSON result is checked first, since it tells
// what the unit really did. The station's side is then read back by starting diaghost again on the
// same database, with report for the records and pool for the addresses. One suite takes a single
// unit through a table of outcomes, one puts two units in turn on one database, and one starts
// eight units in a single bench run.
const std::string kDiaghost = programs::diaghost;
const std::string kProgram = programs::factorytest;

// The table fills this by position, so the order of the members matters. A new member belongs at
// the end with a default, as reason has, or the rows that leave it out change meaning.
struct SystemCase {
    const char* name;
    std::string scenario;           // the unit
    // The elements are joined to the command with a space before each, so "--mac-pool" and its
    // range may be two elements. A row without --mac-pool gives the station no addresses to hand
    // out.
    std::vector<std::string> host;  // diaghost options beyond the database
    std::string answers;            // the answer script
    const char* verdict;
    std::vector<std::string> messages;  // texts the record must hold, in order
    // Here "" is a check of its own, unlike in reason: the first address must then not appear in
    // the pool listing as given out.
    const char* mac_state;              // the pool's state for the first address, or ""
    const char* eeprom_after;           // the unit's EEPROM after the run
    // nullptr and "" are different expectations. nullptr wants a JSON null, as when the pool had
    // nothing to give; "" wants an empty string, as when the unit's message names no address.
    const char* recorded_mac;           // the record's MAC address, reported or assigned; nullptr
                                        // for none
    const char* reason = "";            // the record's verdict reason, or "" for no check
};

std::vector<SystemCase> system_cases() {
    // A unit holding 00:11:22:33:44:55 counts as unprogrammed and asks for an address. The text
    // ends with a newline so that a row can append further scenario lines.
    const std::string fresh = "eeprom_address = 00:11:22:33:44:55\nfirmware_version = 1.0.0\n";
    // Written in lower case on purpose of the comparison: the station hands the address out as
    // 02:00:5E:00:53:01, while an address the unit already carried is recorded as the unit wrote
    // it, such as 02:00:5e:00:00:99. The expected strings below depend on that difference.
    const std::string pool = "02:00:5e:00:53:01-02:00:5e:00:53:02";
    // In the long version row the prefix 9.9.9-WRONG-FIRMWARE is 20 characters and the 43 x's
    // bring it to 63, so the cut falls exactly before the final 1.0.0, which makes 68. Changing
    // the prefix means changing the 43. Rows that leave out eeprom_address or firmware_version
    // rely on the bench's defaults, as the setmymacaddress row does when it expects
    // 00:11:22:33:44:55 afterwards.
    return {
        {"unprogrammed unit passes and takes the first pool address",
         fresh,
         {"--mac-pool", pool},
         "yes\n",
         "PASS",
         {"Kavrel Automated Testing and Initialization", "LED's OK",
          "FLASH VERSION STRING OK: 1.0.0", "ATTEMPTING TO SET MAC ADDRESS: 02:00:5E:00:53:01",
          "MAC ADDRESS OK", "---------- End ----------"},
         "programmed",
         "02:00:5E:00:53:01",
         "02:00:5E:00:53:01"},
        {"LEDs refused and the EEPROM failing fail the run and the address",
         fresh + "eeprom_exit = 3\n",
         {"--mac-pool", pool},
         "no\n",
         "FAIL",
         {"LED TEST FAILED", "UNABLE TO PROGRAM MAC ADDRESS", "---------- End ----------"},
         "failed",
         "00:11:22:33:44:55",
         "02:00:5E:00:53:01"},
        {"wrong firmware and an empty pool fail the run",
         fresh,
         {"--version", "2.0.0"},
         "yes\n",
         "FAIL",
         {"FLASH VERSION STRING FAILURE: 1.0.0", "NO MAC ADDRESSES AVAILABLE",
          "---------- End ----------"},
         "",
         "00:11:22:33:44:55",
         nullptr},
        // Its first 63 characters are a wrong version, its last piece the
        // station's: the line did not fit the unit's buffer.
        {"a firmware version of 68 characters ending in the expected one fails the run",
         "eeprom_address = 00:11:22:33:44:55\nfirmware_version = 9.9.9-WRONG-FIRMWARE" +
             std::string(43, 'x') + "1.0.0\n",
         {"--mac-pool", pool},
         "yes\n",
         "FAIL",
         {"LED's OK", "FLASH VERSION STRING FAILURE: MORE THAN 63 CHARACTERS",
          "ATTEMPTING TO SET MAC ADDRESS: 02:00:5E:00:53:01", "MAC ADDRESS OK",
          "---------- End ----------"},
         "programmed",
         "02:00:5E:00:53:01",
         "02:00:5E:00:53:01",
         // The step failed on its own message: not named missing.
         "failure: FLASH VERSION STRING FAILURE: MORE THAN 63 CHARACTERS"},
        {"a programmed unit keeps its address and passes",
         "eeprom_address = 02:00:5e:00:00:99\n",
         {"--mac-pool", pool},
         "yes\n",
         "PASS",
         {"MAC ADDRESS PREVIOUSLY SET: 02:00:5e:00:00:99", "---------- End ----------"},
         "",
         "02:00:5e:00:00:99",
         "02:00:5e:00:00:99"},
        // The station's replies to the version request lost and no version
        // file: the unit compares nothing with nothing and says OK.
        {"no version file and the version replies lost fail the run",
         "eeprom_address = 00:11:22:33:44:55\nfirmware_version = none\n"
         "drop = from_station code:5\n",
         {"--mac-pool", pool},
         "yes\n",
         "FAIL",
         {"FLASH VERSION STRING OK: ", "MAC ADDRESS OK", "---------- End ----------"},
         "programmed",
         "02:00:5E:00:53:01",
         "02:00:5E:00:53:01",
         "firmware version failed: the unit reports version \"\", not the station's \"1.0.0\""},
        {"a unit whose MAC tool writes nothing fails the run",
         "setmymacaddress = empty\n",
         {"--mac-pool", pool},
         "yes\n",
         "FAIL",
         {"MAC ADDRESS PREVIOUSLY SET: ", "---------- End ----------"},
         "",
         "00:11:22:33:44:55",
         "",
         "MAC address failed: the unit carries no MAC address (its message names none)"},
        {"a unit carrying all zeros fails the run",
         "eeprom_address = 00:00:00:00:00:00\n",
         {"--mac-pool", pool},
         "yes\n",
         "FAIL",
         {"MAC ADDRESS PREVIOUSLY SET: 00:00:00:00:00:00", "---------- End ----------"},
         "",
         "00:00:00:00:00:00",
         "00:00:00:00:00:00",
         "MAC address failed: the unit carries 00:00:00:00:00:00, all zeros, which is no unit's "
         "address"},
        {"a unit carrying the broadcast address fails the run",
         "eeprom_address = ff:ff:ff:ff:ff:ff\n",
         {"--mac-pool", pool},
         "yes\n",
         "FAIL",
         {"MAC ADDRESS PREVIOUSLY SET: ff:ff:ff:ff:ff:ff", "---------- End ----------"},
         "",
         "ff:ff:ff:ff:ff:ff",
         "ff:ff:ff:ff:ff:ff",
         "MAC address failed: the unit carries ff:ff:ff:ff:ff:ff, the broadcast address, which is "
         "no unit's own"},
        {"a unit carrying a multicast address fails the run",
         "eeprom_address = 01:00:5e:00:00:01\n",
         {"--mac-pool", pool},
         "yes\n",
         "FAIL",
         {"MAC ADDRESS PREVIOUSLY SET: 01:00:5e:00:00:01", "---------- End ----------"},
         "",
         "01:00:5e:00:00:01",
         "01:00:5e:00:00:01",
         "MAC address failed: the unit carries 01:00:5e:00:00:01, a multicast address (the first "
         "octet's low bit is set), which is no unit's own"},
        {"a unit carrying a text that is no address fails the run",
         "eeprom_address = \"eeprom: no answer\"\n",
         {"--mac-pool", pool},
         "yes\n",
         "FAIL",
         {"MAC ADDRESS PREVIOUSLY SET: eeprom: no answer", "---------- End ----------"},
         "",
         "eeprom: no answer",
         "eeprom: no answer",
         "MAC address failed: the unit carries \"eeprom: no answer\", which is not a MAC address"},
    };
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const SystemCase& c, std::ostream* out) {
    *out << c.name;
}

// Holds no state: the test body makes its own directory and database, so no case meets a pool that
// another case has used.
struct SystemTest : ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemTest, FactorySequenceAgainstDiaghostIsRecorded) {
    std::string why = why_bench_cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    const SystemCase& c = GetParam();
    TempDir dir;
    const std::string db = dir.path + "/station.db";
    // Must exist before the bench starts the station, which is given this path on its command
    // line.
    write_text_file(dir.path + "/answers", c.answers);
    testkit::BenchRequest request;
    request.program = kProgram;
    request.scenario = c.scenario;
    // With --runs 1 the station ends by itself after the unit's run, so its exit status can be
    // checked. The name bench-line is looked for again in the record.
    request.host = kDiaghost + " --db " + db + " --answer-script " + dir.path +
                   "/answers --colour never --runs 1 --station bench-line";
    for (const std::string& option : c.host)
        request.host += " " + option;
    const testkit::BenchRun bench = testkit::run_on_bench(request, dir.path);
    // This is the bench's own exit status, apart from those of the unit's program and the station
    // below. It is asserted because the remaining checks mean nothing if the bench itself failed.
    ASSERT_EQ(bench.bench_exit, 0) << bench.bench_output();
    const nlohmann::json& result = bench.result;
    // Zero is expected in the FAIL rows too: the program ends normally after a failed step, and
    // the verdict is found in the station's record instead.
    EXPECT_EQ(result["exit_status"], 0);
    EXPECT_EQ(result["host"]["exit_status"], 0) << result["host"].dump(2);
    EXPECT_EQ(result["eeprom_address"], c.eeprom_after);

    std::string report;
    // Asserted before parsing, because json::parse throws on text that is not JSON, such as an
    // error message.
    ASSERT_EQ(run_process(kDiaghost, {"report", "--db", db, "--json", "-"}, report), 0) << report;
    auto runs = nlohmann::json::parse(report);
    ASSERT_EQ(runs.size(), 1u) << report;
    const auto& run = runs[0];
    EXPECT_EQ(run["unit"], result["bench"]["appliance_address"]);
    EXPECT_EQ(run["station"], "bench-line") << report;
    EXPECT_EQ(run["verdict"], c.verdict) << report;
    // Tests the first character, so reason may be "" but not nullptr. In the lookup below, value()
    // falls back to "" only when the key is absent; a null stored under it would throw.
    if (*c.reason) {
        EXPECT_EQ(run.value("verdict_reason", ""), c.reason) << report;
    }
    EXPECT_EQ(run["banner"], "Kavrel Automated Testing and Initialization");
    ASSERT_EQ(run["questions"].size(), 1u) << report;
    EXPECT_EQ(run["questions"][0]["text"], "Are all LED's on?");
    EXPECT_EQ(run["questions"][0]["answered_by"], "script");
    // Matches the expected texts as a subsequence: next is the index of the text still awaited,
    // and other messages may stand in between. For expected A, B, a record of A, X, B ends with
    // next at 2, while B, A ends at 1 and B is named as missing. The bound is tested first because
    // messages may follow the last match.
    std::size_t next = 0;
    for (const auto& message : run["messages"]) {
        if (next < c.messages.size() && message["text"] == c.messages[next])
            ++next;
    }
    EXPECT_EQ(next, c.messages.size())
        << "missing, in order: " << (next < c.messages.size() ? c.messages[next] : "") << "\n"
        << report;

    std::string pool;
    ASSERT_EQ(run_process(kDiaghost, {"pool", "--db", db}, pool), 0) << pool;
    if (*c.mac_state) {
        // The two spaces belong to the listing's layout: they tie the state to this address's own
        // row, as in "02:00:5E:00:53:01  programmed".
        EXPECT_NE(pool.find(std::string("02:00:5E:00:53:01  ") + c.mac_state), std::string::npos)
            << pool;
    } else {
        EXPECT_EQ(pool.find("02:00:5E:00:53:01  "), std::string::npos) << pool;
    }
    if (c.recorded_mac != nullptr) {
        EXPECT_EQ(run["mac_address"], c.recorded_mac) << report;
    } else {
        EXPECT_TRUE(run["mac_address"].is_null()) << report;
    }
    // The station's console carried the run's record at its end, and the unit
    // found the station at its address on the bench's LAN.
    std::string console = result["host"]["stdout"];
    EXPECT_NE(console.find("discovered this station at " +
                           result["bench"]["station_address"].get<std::string>()),
              std::string::npos)
        << console;
    // The colon before and the newline after pin the verdict to the end of a console line. Colour
    // codes could break up this text, which is one reason for --colour never.
    EXPECT_NE(console.find(std::string(": ") + c.verdict + "\n"), std::string::npos) << console;
}

// GoogleTest accepts only letters, digits and underscores in these names, so "no version file"
// becomes "no_version_file". The results must stay unique: two names that differ only in
// punctuation would collide.
std::string case_name(const ::testing::TestParamInfo<SystemCase>& info) {
    std::string name;
    // The cast matters because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (const char* p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Bench, SystemTest, ::testing::ValuesIn(system_cases()), case_name);

// One way to write the pool's first address.
struct FormCase {
    // Used unchanged as the test's name, so it must keep to letters, digits and underscores.
    const char* name;
    const char* text;
};

// Shown by its name in test output.
void PrintTo(const FormCase& c, std::ostream* out) {
    *out << c.name;
}

struct CarriedForm : ::testing::TestWithParam<FormCase> {};

// A unit carrying an address of the pool, written in any form the pool takes:
// the pool marks that address in the unit, and the next new unit is given the
// one after it.
TEST_P(CarriedForm, AnAddressOfThePoolInAUnitIsNeverGivenToTheNext) {
    std::string why = why_bench_cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string carried = GetParam().text;
    TempDir dir;
    const std::string db = dir.path + "/station.db";
    // Both runs use this same command. The second is a new station process that can know of the
    // carried address only through the database, and naming the pool again must not free an
    // address already marked.
    const std::string host = kDiaghost + " --db " + db +
                             " --mac-pool 02:00:5e:00:53:01-02:00:5e:00:53:02 --answer yes"
                             " --colour never --runs 1 --station bench-line";
    // The order is the point of the test: were the new unit first, it would rightly be given
    // 02:00:5E:00:53:01 before the other had reported it.
    const std::string units[] = {"carrying", "new"};
    const std::string scenarios[] = {"eeprom_address = " + carried + "\n",
                                     "eeprom_address = 00:11:22:33:44:55\n"};
    std::string eeprom_after[2];
    for (int i = 0; i < 2; ++i) {
        // Gives each bench run a folder of its own, while the database stays one level up where
        // both runs share it.
        const std::string folder = dir.path + "/" + units[i];
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
        testkit::BenchRequest request;
        request.program = kProgram;
        request.scenario = scenarios[i];
        request.host = host;
        const testkit::BenchRun bench = testkit::run_on_bench(request, folder);
        ASSERT_EQ(bench.bench_exit, 0) << units[i] << ": " << bench.bench_output();
        EXPECT_EQ(bench.result["host"]["exit_status"], 0)
            << units[i] << ": " << bench.result["host"].dump(2);
        eeprom_after[i] = bench.result["eeprom_address"];
    }
    // The unit keeps its own spelling, dashes and lower case included. Only the pool listing,
    // checked further down, shows the address in the station's form.
    EXPECT_EQ(eeprom_after[0], carried);
    // Had the pool not recognised 02-00-5E-00-53-01 as its first address, this unit would have
    // been given 02:00:5E:00:53:01.
    EXPECT_EQ(eeprom_after[1], "02:00:5E:00:53:02")
        << "the new unit after one carrying " << carried;

    std::string report;
    ASSERT_EQ(run_process(kDiaghost, {"report", "--db", db, "--json", "-"}, report), 0) << report;
    auto runs = nlohmann::json::parse(report);
    ASSERT_EQ(runs.size(), 2u) << report;
    for (const auto& run : runs)
        EXPECT_EQ(run["verdict"], "PASS") << carried << ": " << run.dump(2);

    std::string pool;
    ASSERT_EQ(run_process(kDiaghost, {"pool", "--db", db}, pool), 0) << pool;
    std::vector<PoolLine> lines = pool_lines(pool);
    ASSERT_EQ(lines.size(), 2u) << carried << ":\n" << pool;
    EXPECT_EQ(lines[0].address, "02:00:5E:00:53:01") << pool;
    EXPECT_EQ(lines[0].state, "programmed") << carried << ":\n" << pool;
    EXPECT_EQ(lines[1].address, "02:00:5E:00:53:02") << pool;
    EXPECT_EQ(lines[1].state, "programmed") << pool;
}

// A form added here must spell the pool's first address, since the test expects that one in the
// listing's first line.
INSTANTIATE_TEST_SUITE_P(Forms, CarriedForm,
                         ::testing::Values(FormCase{"dashes", "02-00-5E-00-53-01"},
                                           FormCase{"dashes_lower_case", "02-00-5e-00-53-01"},
                                           FormCase{"colons_lower_case", "02:00:5e:00:53:01"}),
                         [](const auto& info) { return std::string(info.param.name); });

// How the units of a run start: all together, or each once the one before has
// found the station.
struct StartCase {
    const char* name;
    std::vector<std::string> bench_options;
};

struct BenchUnits : ::testing::TestWithParam<StartCase> {};

// Eight unprogrammed units at once on one LAN against one station: every unit
// passes with a record of its own and an address of its own from the pool.
TEST_P(BenchUnits, EightUnitsEachPassWithTheirOwnAddress) {
    std::string why = why_bench_cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    // Goes to both --units and --runs, which must agree: the station has to stay until the last
    // unit's run has ended and not wait for one more. The pool summary texts further down hold the
    // 8 as plain text and must change with it.
    constexpr int kUnits = 8;
    TempDir dir;
    const std::string db = dir.path + "/station.db";
    testkit::BenchRequest request;
    request.program = kProgram;
    request.scenario = "eeprom_address = 00:11:22:33:44:55\nfirmware_version = 1.0.0\n";
    // The last octet is hexadecimal, so 01 to 10 is 16 addresses, twice what the units need. The
    // summary checked below therefore leaves 8 never offered.
    request.host = kDiaghost + " --db " + db +
                   " --mac-pool 02:00:5e:00:53:01-02:00:5e:00:53:10 --answer yes" +
                   " --colour never --no-records --station bench-line --runs " +
                   std::to_string(kUnits) + " --stats " + dir.path + "/stats.json";
    request.bench_options = {"--units", std::to_string(kUnits)};
    request.bench_options.insert(request.bench_options.end(), GetParam().bench_options.begin(),
                                 GetParam().bench_options.end());
    request.time_limit = 240;
    const testkit::BenchRun bench = testkit::run_on_bench(request, dir.path);
    ASSERT_EQ(bench.bench_exit, 0) << bench.bench_output();
    const nlohmann::json& result = bench.result;
    EXPECT_EQ(result["all_ended"], true);
    EXPECT_EQ(result["host"]["exit_status"], 0) << result["host"]["stderr"];
    // With several units the facts about each are listed under "units", not at the top level as in
    // a run of one unit.
    ASSERT_EQ(result["units"].size(), static_cast<size_t>(kUnits));

    std::map<std::string, std::string> eeprom_of;  // unit address -> its EEPROM after the run
    for (const auto& unit : result["units"]) {
        const std::string address = unit["bench"]["appliance_address"];
        EXPECT_EQ(unit["exit_status"], 0) << address << ": " << unit["stdout"];
        eeprom_of[address] = unit["eeprom_address"];
    }
    // The map is keyed by LAN address, so a smaller size would mean that two units shared one and
    // the later overwrote the earlier.
    ASSERT_EQ(eeprom_of.size(), static_cast<size_t>(kUnits));
    std::set<std::string> programmed;
    for (const auto& [address, eeprom] : eeprom_of) {
        // rfind with position 0 can match only at the start, which makes this a prefix test. A
        // unit still holding 00:11:22:33:44:55 fails it.
        EXPECT_EQ(eeprom.rfind("02:00:5E:00:53:", 0), 0u) << address << " kept " << eeprom;
        programmed.insert(eeprom);
    }
    // The set drops duplicates: if two units held the same address, it would have 7 entries
    // instead of 8.
    EXPECT_EQ(programmed.size(), static_cast<size_t>(kUnits)) << "an address went to two units";

    std::string report;
    ASSERT_EQ(run_process(kDiaghost, {"report", "--db", db, "--json", "-"}, report), 0) << report;
    auto runs = nlohmann::json::parse(report);
    ASSERT_EQ(runs.size(), static_cast<size_t>(kUnits)) << report;
    std::set<std::string> recorded_units;
    for (const auto& run : runs) {
        const std::string unit = run["unit"];
        recorded_units.insert(unit);
        // Asserted before eeprom_of[unit] is used, because operator[] would quietly add an empty
        // entry for an unknown unit.
        ASSERT_EQ(eeprom_of.count(unit), 1u) << "a record of no unit: " << unit;
        EXPECT_EQ(run["verdict"], "PASS") << run.dump(2);
        EXPECT_EQ(run["station"], "bench-line") << run.dump(2);
        EXPECT_EQ(run["banner"], "Kavrel Automated Testing and Initialization");
        EXPECT_EQ(run["mac_address"], eeprom_of[unit]) << unit;
        // Built from this unit's own EEPROM, so a message filed under another unit's record would
        // not match.
        const std::vector<std::string> expected = {
            "ATTEMPTING TO SET MAC ADDRESS: " + eeprom_of[unit], "MAC ADDRESS OK",
            "---------- End ----------"};
        std::size_t next = 0;
        for (const auto& message : run["messages"]) {
            if (next < expected.size() && message["text"] == expected[next])
                ++next;
        }
        // next is 3 once all three texts are found, so the index is capped at 2 to stay inside the
        // vector. std::min needs both arguments of the same type, hence the ul.
        EXPECT_EQ(next, expected.size()) << unit << " lacks " << expected[std::min(next, 2ul)];
    }
    // Together with the 8 records counted above, 8 different units means one record for each.
    EXPECT_EQ(recorded_units.size(), static_cast<size_t>(kUnits));

    std::string pool;
    ASSERT_EQ(run_process(kDiaghost, {"pool", "--db", db}, pool), 0) << pool;
    // Eight given out, every one programmed, none still waiting or failed.
    EXPECT_NE(pool.find("16 addresses, 8 never offered"), std::string::npos) << pool;
    EXPECT_NE(pool.find("offered 0, programmed 8, failed 0"), std::string::npos) << pool;
    EXPECT_NE(pool.find("station bench-line: gave out 8, recorded 8 programmed and 0 failed\n"),
              std::string::npos)
        << pool;
    EXPECT_EQ(pool.find("station - (not recorded)"), std::string::npos) << pool;
    // Yields the addresses handed out, not the whole pool: 8 lines are expected although the pool
    // holds 16.
    std::vector<PoolLine> given = pool_lines(pool);
    ASSERT_EQ(given.size(), static_cast<size_t>(kUnits)) << pool;
    for (const PoolLine& line : given) {
        EXPECT_EQ(line.state, "programmed") << pool;
        // A line naming an unknown unit looks up an empty string here and so fails the comparison.
        EXPECT_EQ(eeprom_of[line.unit], line.address) << pool;
    }

    auto stats = nlohmann::json::parse(read_text_file(dir.path + "/stats.json"));
    EXPECT_EQ(stats["runs_ended"], kUnits);
    // The scenario loses no datagrams, so one request from each unit is expected, 8 in all.
    EXPECT_EQ(stats["by_command"]["CMD_GET_MAC_ADDRESS"]["requests"], kUnits);
    EXPECT_EQ(stats["by_command"]["CMD_DISCOVER_HOST"]["requests"], kUnits);
}

// Shown by its name in test output.
void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.name;
}

// Bench options are passed as a list, not joined into one string like the station's command, so
// "Discovered Host:" remains a single argument despite its space.
INSTANTIATE_TEST_SUITE_P(Starts, BenchUnits,
                         ::testing::Values(StartCase{"together", {}},
                                           StartCase{"one_after_another",
                                                     {"--start-after", "Discovered Host:"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace station
