// The sandbox's file system and tools, seen from inside by a shell.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "bench_test_harness.h"
#include "test_names.h"

namespace bench_test {
namespace {

// Shell scripts play the program here: each prints a marker line for what it finds, and the test
// looks for those lines and then reads what the bench recorded about tools and leftover files.
// This helper passes the whole script to sh as one argument, so its quotes, pipes and variables
// are handled by the shell inside the sandbox and not by the test. Most suites take a scenario and
// the expected effect as a case, so one body covers a tool's normal behaviour and its failures.
std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

TEST(SandboxFiles, ApplianceFoldersToolsAndPath) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = "firmware_version = 4.5.6\n";
    // One run covers many properties. After &&, a marker is printed when something that must work
    // does; after ||, when something that must fail does. A property that does not hold leaves its
    // marker out, and the semicolons let the script go on to the next one.
    call.program = shell(
        "echo PATH=$PATH; echo TZ=$TZ HOME=$HOME LANG=$LANG; env | wc -l;"
        "for t in setmymacaddress eeprom date reboot getipaddressfromifconfig; do "
        "  echo tool=$(command -v $t); done;"
        "test -x /usr/bin/getipaddressfromifconfig && echo usr-tool;"
        "test -x /usr/bin/env && echo usr-intact;"
        "test -c /dev/wtchdg && test -c /dev/fpga && test -c /dev/console && echo nodes;"
        "test -e /dev/kmsg || echo no-machine-devices;"
        "echo version=$(cat /web/inc/version);"
        "mkdir /flash/test && echo data > /flash/test/file && echo flash-writable;"
        "echo 7 > /var/run/vps.pid && echo var-run-writable;"
        "echo x > /tmp/date && echo tmp-writable;"
        "touch /usr/bin/new 2>/dev/null || echo usr-readonly;"
        "touch /etc/new 2>/dev/null || echo etc-readonly;"
        "test -x /appliance/bin/sh && echo program-bound;"
        "hostname;"
        "grep CapEff /proc/self/status");
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string out = run.result["stdout"];
    EXPECT_TRUE(has_line(out, "PATH=/bench/tools:/usr/bin:/bin")) << out;
    EXPECT_TRUE(has_line(out, "TZ=UTC HOME=/ LANG=C")) << out;
    for (const char* tool : {"setmymacaddress", "eeprom", "date", "reboot"})
        EXPECT_TRUE(has_line(out, std::string("tool=/bench/tools/") + tool)) << out;
    // The absolute-path tool is reached through PATH's first entry too.
    EXPECT_TRUE(has_line(out, "tool=/bench/tools/getipaddressfromifconfig")) << out;
    // Apart from the markers, appliance is the output of hostname, and the CapEff line shows that
    // the program has no effective capabilities although the test itself needs root.
    for (const char* line :
         {"usr-tool", "usr-intact", "nodes", "no-machine-devices", "version=4.5.6",
          "flash-writable", "var-run-writable", "tmp-writable", "usr-readonly", "etc-readonly",
          "program-bound", "appliance", "CapEff:\t0000000000000000"})
        EXPECT_TRUE(has_line(out, line)) << line << " missing in:\n" << out;
    // Paths relative to /flash, with the folder listed as well as the file in it.
    EXPECT_EQ(run.result["flash_left"], (nlohmann::json{"test", "test/file"}));
    // The file is the one the script wrote. A single value in braces makes an array of one element
    // in nlohmann::json, not a plain string.
    EXPECT_EQ(run.result["tmp_left"], (nlohmann::json{"date"}));
    // Maps each file name to its full contents. The newline shows up here, while $(cat ...) in the
    // script strips it.
    EXPECT_EQ(run.result["web_inc"], (nlohmann::json{{"version", "4.5.6\n"}}));
}

struct LayoutCase {
    const char* scenario;
    const char* script;
    const char* expected_line;
};

class SandboxLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SandboxLayout, FollowsTheScenario) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = GetParam().scenario;
    call.program = shell(GetParam().script);
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    // A single matching line is enough, so a script may print more than the case names.
    EXPECT_TRUE(has_line(run.result["stdout"], GetParam().expected_line)) << run.result["stdout"];
}

using testkit::readable_name;

// A scenario text as a test name; "default_scenario" for none.
std::string scenario_name(const std::string& scenario) {
    // An empty scenario is an ordinary case in this file, but gtest does not accept an empty name.
    return scenario.empty() ? "default_scenario" : readable_name(scenario);
}

void PrintTo(const LayoutCase& c, std::ostream* out) {
    *out << "scenario \"" << c.scenario << "\", script \"" << c.script << "\"";
}

// The scripts print their marker when the thing is absent or refuses a write, so a scenario that
// had no effect shows up as a missing line. The read-only case first tests that /flash exists,
// since touch would fail in a missing folder too. In the last case od -c gives each byte four
// columns: the six blanks before \n are the four of the version's trailing blank and two of
// padding.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SandboxLayout,
    ::testing::Values(LayoutCase{"web_area = missing", "test -e /web/inc || echo no-web", "no-web"},
                      LayoutCase{"flash = missing", "test -e /flash || echo no-flash", "no-flash"},
                      LayoutCase{"flash = readonly",
                                 "test -d /flash && (touch /flash/x 2>/dev/null || echo ro)", "ro"},
                      LayoutCase{"firmware_version = none",
                                 "test -e /web/inc/version || echo no-version", "no-version"},
                      LayoutCase{"firmware_version = \"1.2.3 \"",
                                 "cat /web/inc/version | od -c | head -1",
                                 "0000000   1   .   2   .   3      \\n"}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
        return scenario_name(info.param.scenario);
    });

struct MacCase {
    const char* scenario;
    // Brackets surround the address so that an empty file, [], can be told from no file at all,
    // absent.
    const char* expected;  // what /web/inc/macaddress holds, "absent" when there is none
};

class SetMyMacAddress : public ::testing::TestWithParam<MacCase> {};

// The tool must exit with 0 in every mode, even when it writes an empty file or none, so the file
// is what tells the modes apart. The call is recorded in each of them.
TEST_P(SetMyMacAddress, WritesTheEepromAddress) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = GetParam().scenario;
    call.program = shell(
        "setmymacaddress; echo status=$?;"
        "if test -e /web/inc/macaddress; then echo \"mac=[$(cat /web/inc/macaddress)]\"; "
        "else echo mac=absent; fi");
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string out = run.result["stdout"];
    EXPECT_TRUE(has_line(out, "status=0")) << out;
    EXPECT_TRUE(has_line(out, std::string("mac=") + GetParam().expected)) << out;
    ASSERT_EQ(run.result["tools"].size(), 1u);
    EXPECT_EQ(run.result["tools"][0]["tool"], "setmymacaddress");
}

void PrintTo(const MacCase& c, std::ostream* out) {
    *out << "scenario \"" << c.scenario << "\" (mac=" << c.expected << ")";
}

INSTANTIATE_TEST_SUITE_P(Modes, SetMyMacAddress,
                         ::testing::Values(MacCase{"", "[00:11:22:33:44:55]"},
                                           MacCase{"eeprom_address = 02:00:00:00:00:01",
                                                   "[02:00:00:00:00:01]"},
                                           MacCase{"setmymacaddress = empty", "[]"},
                                           MacCase{"setmymacaddress = none", "absent"},
                                           MacCase{"web_area = missing", "absent"}),
                         [](const ::testing::TestParamInfo<MacCase>& info) {
                             return scenario_name(info.param.scenario);
                         });

// Both expectations are whole output lines, status=N and ip=..., ready for has_line.
struct AddressCase {
    const char* scenario;
    const char* expected_status;
    const char* expected_file;
};

class AbsolutePathTool : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AbsolutePathTool, WritesTheApplianceAddress) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = GetParam().scenario;
    call.program = shell(
        "/usr/bin/getipaddressfromifconfig; echo status=$?;"
        "if test -e /tmp/ipaddress; then echo ip=$(cat /tmp/ipaddress); else echo ip=absent; fi");
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string out = run.result["stdout"];
    EXPECT_TRUE(has_line(out, GetParam().expected_status)) << out;
    EXPECT_TRUE(has_line(out, GetParam().expected_file)) << out;
    ASSERT_EQ(run.result["tools"].size(), 1u);
    EXPECT_EQ(run.result["tools"][0]["argv"],
              (nlohmann::json{"/usr/bin/getipaddressfromifconfig"}));
}

void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << "scenario \"" << c.scenario << "\" (" << c.expected_status << ", " << c.expected_file
         << ")";
}

// When the tool fails it exits with 1 and leaves no address file behind.
INSTANTIATE_TEST_SUITE_P(Modes, AbsolutePathTool,
                         ::testing::Values(AddressCase{"", "status=0", "ip=198.18.0.2"},
                                           AddressCase{"address_tool = fail", "status=1",
                                                       "ip=absent"}),
                         [](const ::testing::TestParamInfo<AddressCase>& info) {
                             return scenario_name(info.param.scenario);
                         });

struct EepromCase {
    const char* scenario;
    const char* command;
    int status;
    const char* address_after;
};

class EepromTool : public ::testing::TestWithParam<EepromCase> {};

TEST_P(EepromTool, ProgramsTheSimulatedEeprom) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = GetParam().scenario;
    // The status is echoed at once, before the next command overwrites $?. setmymacaddress then
    // copies the address to /web/inc, which lets the test see the EEPROM's state from the
    // program's side as well as in the result.
    call.program = shell(std::string(GetParam().command) + "; echo status=$?; setmymacaddress");
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    EXPECT_TRUE(has_line(run.result["stdout"], "status=" + std::to_string(GetParam().status)))
        << run.result["stdout"];
    EXPECT_EQ(run.result["eeprom_address"], GetParam().address_after);
    // The file holds the address and a newline, while eeprom_address in the result is the bare
    // address.
    EXPECT_EQ(run.result["web_inc"]["macaddress"], std::string(GetParam().address_after) + "\n");
    // Entry 0 is the eeprom call, as the script runs it before setmymacaddress.
    EXPECT_EQ(run.result["tools"][0]["status"], GetParam().status);
}

void PrintTo(const EepromCase& c, std::ostream* out) {
    // Tests the first character, so an empty scenario is left out of the text. The pointer itself
    // must not be null.
    if (*c.scenario)
        *out << "scenario \"" << c.scenario << "\", ";
    *out << "\"" << c.command << "\" (status " << c.status << ", address " << c.address_after
         << ")";
}

// The address changes in the first case alone. A forced exit status of 3 leaves the old one
// although the command is well formed, and a call with no option or another option exits with 1
// and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Forms, EepromTool,
    ::testing::Values(EepromCase{"", "eeprom -m 00:aa:bb:cc:dd:ee", 0, "00:aa:bb:cc:dd:ee"},
                      EepromCase{"eeprom_exit = 3", "eeprom -m 00:aa:bb:cc:dd:ee", 3,
                                 "00:11:22:33:44:55"},
                      EepromCase{"", "eeprom", 1, "00:11:22:33:44:55"},
                      EepromCase{"", "eeprom -x 00:aa:bb:cc:dd:ee", 1, "00:11:22:33:44:55"}),
    [](const ::testing::TestParamInfo<EepromCase>& info) {
        // Three cases have an empty scenario, so the command has to be in the name. The same -m
        // command occurs twice, and there the scenario in front keeps the names apart.
        const std::string command = readable_name(info.param.command);
        return *info.param.scenario ? readable_name(info.param.scenario) + "_" + command : command;
    });

// The request is recorded and nothing is restarted: the script goes on after reboot and prints its
// status. The second run shows that the flag is false, not absent, when nobody asked.
TEST(RebootTool, RecordsTheRequest) {
    REQUIRE_ROOT();
    BenchCall call;
    call.program = shell("reboot; echo status=$?");
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    EXPECT_TRUE(has_line(run.result["stdout"], "status=0"));
    EXPECT_EQ(run.result["reboot_requested"], true);
    BenchCall quiet;
    quiet.program = shell("true");
    EXPECT_EQ(run_bench(quiet).result["reboot_requested"], false);
}

}  // namespace
}  // namespace bench_test
