/*
 * Drives run_stand_in through a fixture that puts fresh folders in place of the fixed paths, and
 * checks both the outcome and the files left behind. The machine's time is passed in, kNow unless
 * a test gives another, so date's output can be compared exactly. State lasts from one run to the
 * next within a test, and the order of calls matters: a clock or an address set by one call is
 * read back by a later one.
 */
#include "stand_in_tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "clock.h"
#include "scenario.h"
#include "state_files.h"

namespace bench {
namespace {

// 2026-12-20 22:56:05 UTC.
constexpr int64_t kNow = 1797807365;

// A state folder, web area and /tmp of their own, removed afterwards.
class StandInTools : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        // The random part keeps test processes that run side by side out of each other's folders.
        root_ = std::filesystem::temp_directory_path() /
                ("ftbench-unit-" + std::to_string(random()) + std::to_string(random()));
        paths_.state_dir = (root_ / "state").string();
        paths_.web_inc = (root_ / "web-inc").string();
        paths_.tmp = (root_ / "tmp").string();
        for (const auto& dir : {paths_.state_dir, paths_.web_inc, paths_.tmp})
            std::filesystem::create_directories(dir);
        // run_stand_in loads the scenario before it looks at the tool's name, so even tests that
        // do not care about it need the file.
        use_scenario("");
        write_file_atomically(state(kEepromFile), "00:11:22:33:44:55\n");
        write_file_atomically(state(kApplianceAddressFile), "198.18.0.2\n");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // Replaces the scenario whole: a key set by an earlier call does not carry over to the next.
    void use_scenario(const std::string& text) {
        write_file_atomically(state(kScenarioFile), format_scenario(parse_scenario(text)));
    }
    std::string state(const char* name) const { return paths_.state_dir + "/" + name; }
    // The tool's name is taken from argv[0], so argv must not be empty.
    ToolOutcome run(const std::vector<std::string>& argv, int64_t now = kNow) {
        return run_stand_in(argv[0], argv, paths_, now);
    }
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> lines;
        std::istringstream text(read_file_or(state(kInvocationsFile), ""));
        std::string line;
        // parse throws on a line that is not complete JSON, so reading the calls also checks that
        // each record keeps to one line.
        while (std::getline(text, line))
            lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    std::filesystem::path root_;
    ToolPaths paths_;
};

TEST_F(StandInTools, EveryCallIsRecorded) {
    run({"date", "+%Y"});
    // Fails for want of its arguments and must be recorded all the same.
    run({"eeprom"});
    auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0],
              (nlohmann::json{{"tool", "date"}, {"argv", {"date", "+%Y"}}, {"status", 0}}));
    EXPECT_EQ(recorded[1]["status"], 1);
}

TEST_F(StandInTools, DateSetsAnOffsetAndReadsItBack) {
    // Read as year 03, month 08, day 09, 13:05, with the seconds at 0.
    ToolOutcome set = run({"date", "0308091305"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.out, "Sat Aug  9 13:05:00 UTC 2003\n");
    // Ten seconds of the machine's clock later, the simulated clock moved on as much.
    EXPECT_EQ(run({"date", "+ %y:%m:%d:%H:%M:%S"}, kNow + 10).out, " 03:08:09:13:05:10\n");
    // The offset is negative here, since the time set lies years before kNow.
    EXPECT_EQ(read_file_or(state(kClockOffsetFile), ""),
              std::to_string(*apply_date_argument("0308091305", kNow) - kNow) + "\n");
}

TEST_F(StandInTools, DateMinuteOffReadsOneMinuteLate) {
    use_scenario("clock = minute-off");
    run({"date", "0308091305"});
    // 13:05 was set and 13:06 is read, one minute late and not two.
    EXPECT_EQ(run({"date", "+%H:%M"}).out, "13:06\n");
}

TEST_F(StandInTools, DateRefusesABadArgumentAndKeepsTheClock) {
    EXPECT_EQ(run({"date", "0231"}).status, 0);  // 02:31 today
    ToolOutcome worse = run({"date", "2599"});   // 25:99 is no time
    EXPECT_EQ(worse.status, 1);
    EXPECT_EQ(worse.err, "date: illegal time format\n");
    // Still the time set by the first call, so the refused 2599 left the offset alone.
    EXPECT_EQ(run({"date", "+%H:%M"}).out, "02:31\n");
    EXPECT_EQ(run({"date", "a", "b"}).status, 1);
}

TEST_F(StandInTools, EepromProgramsOrFailsAsTheScenarioSays) {
    EXPECT_EQ(run({"eeprom", "-m", "02:00:00:00:00:07"}).status, 0);
    EXPECT_EQ(read_file_or(state(kEepromFile), ""), "02:00:00:00:00:07\n");
    use_scenario("eeprom_exit = 5");
    EXPECT_EQ(run({"eeprom", "-m", "02:00:00:00:00:08"}).status, 5);
    // The failed call must leave the address of the first one in place.
    EXPECT_EQ(read_file_or(state(kEepromFile), ""), "02:00:00:00:00:07\n");
}

TEST_F(StandInTools, SetMyMacAddressWritesTheEepromAddress) {
    run({"eeprom", "-m", "02:00:00:00:00:09"});
    EXPECT_EQ(run({"setmymacaddress"}).status, 0);
    EXPECT_EQ(read_file_or(paths_.web_inc + "/macaddress", "absent"), "02:00:00:00:00:09\n");
    // With the folder gone the tool still succeeds, and it must not bring the folder back.
    std::filesystem::remove_all(paths_.web_inc);
    EXPECT_EQ(run({"setmymacaddress"}).status, 0);
    EXPECT_FALSE(std::filesystem::exists(paths_.web_inc));
}

TEST_F(StandInTools, GetIpAddressWritesTheApplianceAddress) {
    EXPECT_EQ(run({"getipaddressfromifconfig"}).status, 0);
    EXPECT_EQ(read_file_or(paths_.tmp + "/ipaddress", ""), "198.18.0.2\n");
    // Removed so that the check after the failing call cannot find the file of the first.
    std::filesystem::remove(paths_.tmp + "/ipaddress");
    use_scenario("address_tool = fail");
    EXPECT_EQ(run({"getipaddressfromifconfig"}).status, 1);
    EXPECT_FALSE(std::filesystem::exists(paths_.tmp + "/ipaddress"));
}

TEST_F(StandInTools, RebootIsRecorded) {
    EXPECT_FALSE(std::filesystem::exists(state(kRebootFile)));
    EXPECT_EQ(run({"reboot"}).status, 0);
    EXPECT_EQ(read_file_or(state(kRebootFile), ""), "reboot\n");
}

TEST_F(StandInTools, AMissingScenarioIsReported) {
    std::filesystem::remove(state(kScenarioFile));
    // Loading fails before date is chosen, so the outcome is the bench's own report.
    ToolOutcome outcome = run({"date"});
    EXPECT_EQ(outcome.status, 70);
    EXPECT_NE(outcome.err.find("scenario"), std::string::npos) << outcome.err;
}

}  // namespace
}  // namespace bench
