// The factory sequence of the real appliance program, run on the simulated
// bench against the scripted host: one table row per situation at the factory,
// for the native build and for the builds for 32-bit ARM and big-endian
// PowerPC (run by the bench under qemu-user), which must also send the host
// the native run's datagrams byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <utility>

#include "bench_client.h"
#include "host_view.h"
#include "system_cases.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace systemtests {
namespace {

using nlohmann::json;

// The unit on the bench unless a case says otherwise: programmed, firmware
// 1.0.0, some LEDs lit before the test.
const char kProgrammedMac[] = "02:00:5e:00:53:aa";
// A case's own keys are laid over these, so a row names only what differs. led_mask must stay
// equal to kInitialLedMask, which the LED checks compare with.
const Keys kBaseScenario = {
    {"eeprom_address", kProgrammedMac}, {"firmware_version", "1.0.0"}, {"led_mask", "0x5a"}};
// The number form of led_mask above, 90 in decimal, as the bench reports masks as numbers.
const int kInitialLedMask = 0x5a;
// The host's time is fixed so that the clock's final text is known.
const Keys kBaseScript = {{"time", "202501021530.00"}};

// The address of a unit not yet programmed. The host is asked for a new one only when the unit
// holds exactly this text; with a blank at the end it already counts as set.
const char kPlaceholderMac[] = "00:11:22:33:44:55";
const char kNewMac[] = "02:00:5e:00:53:01";
// The address the host gives in its discovery reply, and the one to which the requests after
// discovery must go.
const char kStationAddress[] = "198.18.0.1";

// Messages of the steps, as the host receives them.
const HostMessage kLedOk = info("LED's OK");
const HostMessage kLedFailed = failure("LED TEST FAILED");
HostMessage version_ok(const std::string& v) {
    return info("FLASH VERSION STRING OK: " + v);
}
HostMessage version_failed(const std::string& v) {
    return failure("FLASH VERSION STRING FAILURE: " + v);
}
HostMessage date_set(const std::string& line) {
    return info("SYSTEM DATE SET: " + line);
}
const HostMessage kDateSet = date_set(" 25/01/02 15:30");
const HostMessage kDateFailure = failure("DATETIME FAILURE");
HostMessage previously_set(const std::string& mac) {
    return info("MAC ADDRESS PREVIOUSLY SET: " + mac);
}
HostMessage attempting(const std::string& mac) {
    return info("ATTEMPTING TO SET MAC ADDRESS: " + mac);
}
const HostMessage kMacOk = info("MAC ADDRESS OK");
const HostMessage kNoMac = failure("NO MAC ADDRESSES AVAILABLE");
const HostMessage kMacUnable = failure("UNABLE TO PROGRAM MAC ADDRESS");
const HostMessage kRebooting =
    failure("XRN is being rebooted, because the file system is not present.");
const HostMessage kTestsComplete = {2, "DIAGNOSTIC TESTS COMPLETE.", false};
const HostMessage kVersionTooLong =
    failure("FLASH VERSION STRING FAILURE: MORE THAN 63 CHARACTERS");
const HostMessage kMacFileTooLong =
    failure("UNABLE TO GET MAC ADDRESS FROM /web/inc/macaddress: MORE THAN 63 CHARACTERS");

// Lines of the web file area's files (the bench adds their line feed): a
// version whose first 63 characters are a wrong one and whose last piece is
// the host's, and a MAC address file whose last piece is the placeholder.
const std::string kVersionEndingRight = "9.9.9-WRONG-FIRMWARE" + std::string(43, 'x') + "1.0.0";
const std::string kMacEndingInPlaceholder = std::string(63, 'x') + "00:11:22:33:44:55";
// Versions that fill the 64-character buffer with their line feed, and that
// need one character more for it.
const std::string kVersionOf62 = "1.0.0-" + std::string(56, 'x');
const std::string kVersionOf63 = kVersionOf62 + "y";

// The messages after the banner when the four tests pass on the base unit: the
// LED test, the firmware version, the clock, the MAC address, then the end.
const std::vector<HostMessage> kAllPass = {kLedOk, version_ok("1.0.0"), kDateSet,
                                           previously_set(kProgrammedMac), kEnd};

// kAllPass with the messages of the test at index step in place of its own.
std::vector<HostMessage> with_step(std::size_t step, const std::vector<HostMessage>& messages) {
    // Swaps one message for any number of others: an empty list at step 2 leaves four messages,
    // two messages at step 3 give six. This relies on kAllPass holding one message for each test
    // in running order, so step must be from 0 to 3; index 4 is the end marker.
    std::vector<HostMessage> all = kAllPass;
    all.erase(all.begin() + static_cast<std::ptrdiff_t>(step));
    all.insert(all.begin() + static_cast<std::ptrdiff_t>(step), messages.begin(), messages.end());
    return all;
}
// The step numbers in this and the next three helpers are positions in kAllPass and have to change
// with its order.
std::vector<HostMessage> with_led(const std::vector<HostMessage>& messages) {
    return with_step(0, messages);
}
std::vector<HostMessage> with_version(const std::vector<HostMessage>& messages) {
    return with_step(1, messages);
}
std::vector<HostMessage> with_date(const std::vector<HostMessage>& messages) {
    return with_step(2, messages);
}
std::vector<HostMessage> with_mac(const std::vector<HostMessage>& messages) {
    return with_step(3, messages);
}

// The program said on its console that file's line of characters (line feed
// included) did not fit, and did not show the piece it kept as the file's text.
std::function<void(const BenchRun&)> expect_line_refused(std::string file, int characters,
                                                         std::string kept) {
    return [file = std::move(file), characters, kept = std::move(kept)](const BenchRun& run) {
        const std::string out = run.result["stdout"].get<std::string>();
        EXPECT_NE(out.find(file + ": line too long (" + std::to_string(characters) +
                           " characters read, room for 63)\n"),
                  std::string::npos)
            << "no refusal of " << file;
        EXPECT_EQ(out.find(file + ": " + kept + "\n"), std::string::npos)
            << "the kept piece was shown";
        EXPECT_FALSE(run.result["reboot_requested"].get<bool>());
    };
}

// The whole console output of such a run, compared for equality, so a single further line fails
// the case.
const char kDiscoveryFailedOutput[] =
    "\nAttempting to discover test host\nError discovering host\n";

// Selects the expected exit status and the group of shared checks in OnTheBench.
enum class Outcome {
    no_host,   // discovery failed: two console lines, nothing posted, exit 255
    rebooted,  // banner, the file-system failure, a reboot, exit 255
    complete,  // banner, the four tests, the end marker, exit 0
};

// One situation, described as changes to the base unit and the base host script. The rows are
// filled by position, and check may be left out because it has a default.
struct SequenceCase {
    const char* name;
    Program program;
    Keys scenario;  // over kBaseScenario
    Keys script;    // over kBaseScript
    Outcome outcome;
    std::vector<HostMessage> messages;                     // every status message after the banner
    std::function<void(const BenchRun&)> check = nullptr;  // what else the case shows
};

// Test names and failure reports show the case by its name.
void PrintTo(const SequenceCase& c, std::ostream* out) {
    *out << c.name;
}

bool has(const std::vector<int>& codes, int code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The checks shared by every row that reaches the end marker with the LED
// test run against the base mask.
void expect_leds_restored(const BenchRun& run) {
    // The test lights everything with 255 and then writes back the mask it found. Both writes are
    // compared in order, so a missing, extra or swapped write fails.
    EXPECT_EQ(run.result["led_masks_written"], json::array({255, kInitialLedMask}));
    EXPECT_EQ(run.result["led_mask"], kInitialLedMask);
    std::vector<std::string> codes;
    for (const auto& ioctl : run.result["ioctls"]) {
        codes.push_back(ioctl.value("code", ""));
        EXPECT_EQ(ioctl.value("node", ""), "/dev/wtchdg") << ioctl;
    }
    // The list is compared as a whole, which fixes the number and the order of the watchdog calls
    // as well as their codes.
    EXPECT_EQ(codes, (std::vector<std::string>{"0x40045704", "0x80045705", "0x80045705"}));
}

// Fits only rows whose unit starts with the placeholder, as that address must still be there at
// the end.
void expect_eeprom_not_run(const BenchRun& run) {
    EXPECT_TRUE(tool_calls(run.result, "eeprom").empty()) << run.result["tools"];
    EXPECT_EQ(run.result["eeprom_address"], kPlaceholderMac);
}

// Request code 1 asks the host for its time. A clock that fails its own check must end the test
// before that.
void expect_no_time_request(const BenchRun& run) {
    EXPECT_FALSE(has(request_codes(run.host_log), 1)) << "the host's time was asked for";
}

// The host's bad time text never reached date, and the clock was not read for
// the final message.
std::function<void(const BenchRun&)> expect_time_text_refused(std::string text) {
    // The text is moved into the returned function, which is called long after this one has
    // returned.
    return [text = std::move(text)](const BenchRun& run) {
        // Shows that the host did deliver its text, so the checks below test a refusal and not a
        // request that was never made.
        EXPECT_TRUE(has(request_codes(run.host_log), 1));
        for (const auto& argv : tool_calls(run.result, "date")) {
            EXPECT_EQ(std::find(argv.begin(), argv.end(), text), argv.end())
                << "date ran with the host's text";
            // This is the call that reads the clock for the SYSTEM DATE SET message; the failure
            // must come before it.
            EXPECT_NE(argv, (std::vector<std::string>{"date", "+ %y/%m/%d %H:%M"}));
        }
        EXPECT_FALSE(run.result["reboot_requested"].get<bool>());
    };
}

// The host's address was asked for, refused, and never programmed.
void expect_mac_refused(const BenchRun& run) {
    expect_eeprom_not_run(run);
    // Code 4 asks for an address. Without this check a run that never asked would pass as a
    // refusal.
    EXPECT_TRUE(has(request_codes(run.host_log), 4));
    EXPECT_FALSE(run.result["reboot_requested"].get<bool>());
}

// Looks for a trace of each of the four tests: the LED masks and watchdog calls, the date and
// eeprom tools, and the requests to the host.
void expect_no_test_ran(const BenchRun& run) {
    EXPECT_TRUE(run.result["ioctls"].empty()) << run.result["ioctls"];
    EXPECT_TRUE(run.result["led_masks_written"].empty());
    EXPECT_TRUE(tool_calls(run.result, "date").empty()) << run.result["tools"];
    EXPECT_TRUE(tool_calls(run.result, "eeprom").empty()) << run.result["tools"];
    const std::vector<int> codes = request_codes(run.host_log);
    // The requests made by the tests: 1 for the time, 4 for an address, 5 for the version and 6
    // for the operator's answer. Code 7 is left out because status messages are still posted
    // before the reboot.
    for (int code : {1, 4, 5, 6})
        EXPECT_FALSE(has(codes, code)) << "request code " << code << " was sent";
}

void expect_only_discovery(const BenchRun& run) {
    // The loop below would pass on an empty log. The assertion leaves only this function, so a
    // caller with further checks goes on with them.
    ASSERT_FALSE(run.host_log.empty()) << "the host saw no discovery request";
    for (const auto& entry : run.host_log) {
        // Each request must be a broadcast discovery of the same 8 bytes in length; a single one
        // of another kind means the program went on without a host.
        EXPECT_EQ(entry.value("command", -1), 0) << entry;
        EXPECT_EQ(entry.value("to", ""), "255.255.255.255") << entry;
        EXPECT_EQ(entry.value("length", -1), 8) << entry;
    }
    // The unit's MAC address is not even read when no host was found.
    EXPECT_TRUE(tool_calls(run.result, "setmymacaddress").empty()) << run.result["tools"];
    EXPECT_TRUE(run.result["ioctls"].empty());
    EXPECT_FALSE(run.result["reboot_requested"].get<bool>());
}

const SequenceCase kCases[] = {
    // Discovery.
    {"discovery_failure_silent_host",
     Program::short_waits,
     {},
     {{"discover", "silent"}},
     Outcome::no_host,
     {},
     [](const BenchRun& run) {
         expect_only_discovery(run);
         // The short-wait program sends the same request five times, then gives up.
         ASSERT_EQ(run.host_log.size(), 5u);
         // A repeat keeps xid 0, which is how the host can tell it from a new request: the first
         // entry is not a duplicate, the four after it are.
         for (std::size_t i = 0; i < run.host_log.size(); ++i) {
             EXPECT_EQ(run.host_log[i]["xid"], 0) << run.host_log[i];
             EXPECT_EQ(run.host_log[i]["duplicate"], i > 0) << run.host_log[i];
         }
     }},
    {"discovery_reply_not_an_address",
     Program::normal,
     {},
     {{"discover", "diag-host"}},
     Outcome::no_host,
     {},
     expect_only_discovery},
    {"discovery_reply_empty_text",
     Program::normal,
     {},
     {{"discover", "\"\""}},
     Outcome::no_host,
     {},
     expect_only_discovery},
    {"discovery_reply_three_numbers",
     Program::normal,
     {},
     {{"discover", "198.18.0"}},
     Outcome::no_host,
     {},
     expect_only_discovery},
    {"address_tool_failing_still_discovers_host",
     Program::normal,
     {{"address_tool", "fail"}},
     {},
     Outcome::complete,
     kAllPass,
     [](const BenchRun& run) {
         // The appliance's own address stays unknown: every exchange asks the tool again.
         const auto calls = tool_calls(run.result, "getipaddressfromifconfig");
         EXPECT_GT(calls.size(), 1u);
     }},
    {"host_never_acknowledges_messages",
     Program::short_waits,
     {},
     {{"post", "silent"}},
     Outcome::complete,
     // Unacknowledged messages are not examined: the sequence goes on to its end.
     kAllPass},

    // The web file area.
    {"web_area_missing_reboots",
     Program::normal,
     {{"web_area", "missing"}},
     {},
     Outcome::rebooted,
     {kRebooting, kTestsComplete},
     expect_no_test_ran},
    {"empty_macaddress_file_passes",
     Program::normal,
     {{"setmymacaddress", "empty"}},
     {},
     Outcome::complete,
     with_mac({previously_set("")})},

    // The whole sequence.
    {"four_tests_in_order",
     Program::normal,
     {{"eeprom_address", kPlaceholderMac}},
     {{"mac", kNewMac}},
     Outcome::complete,
     with_mac({attempting(kNewMac), kMacOk}),
     [](const BenchRun& run) {
         // In order: discovery (0), three banner messages, the LED question (6) and its result,
         // the version (5) and its result, the time (1) and its result, then the address (4)
         // followed by the attempt, the success and the end marker.
         EXPECT_EQ(request_codes(run.host_log),
                   (std::vector<int>{0, 7, 7, 7, 6, 7, 5, 7, 1, 7, 4, 7, 7, 7}));
         // The MAC address is read twice, once before the tests and once in the MAC test. The four
         // date calls between belong to the clock test.
         EXPECT_EQ(tool_names(run.result),
                   (std::vector<std::string>{"getipaddressfromifconfig", "setmymacaddress", "date",
                                             "date", "date", "date", "setmymacaddress", "eeprom"}));
         // The clock is first set to a fixed test time and read back, then set to the host's time
         // and read again for the message. The host's text is passed on unchanged as a single
         // argument.
         EXPECT_EQ(tool_calls(run.result, "date"),
                   (std::vector<std::vector<std::string>>{{"date", "0308091305"},
                                                          {"date", "+ %y:%m:%d:%H:%M:%S"},
                                                          {"date", "202501021530.00"},
                                                          {"date", "+ %y/%m/%d %H:%M"}}));
         EXPECT_FALSE(run.result["reboot_requested"].get<bool>());
     }},
    {"every_test_failing_still_ends",
     Program::normal,
     {{"eeprom_address", kPlaceholderMac}, {"clock", "minute-off"}, {"eeprom_exit", "3"}},
     {{"message_box", "7"}, {"version", "2.0.0"}, {"mac", kNewMac}},
     Outcome::complete,
     {kLedFailed, version_failed("1.0.0"), kDateFailure, attempting(kNewMac), kMacUnable, kEnd}},

    // LED test: the operator's answer, the mask put back.
    {"led_answer_yes", Program::normal, {}, {{"message_box", "6"}}, Outcome::complete, kAllPass},
    {"led_answer_no",
     Program::normal,
     {},
     {{"message_box", "7"}},
     Outcome::complete,
     with_led({kLedFailed})},
    {"led_answer_other", Program::normal, {}, {{"message_box", "9"}}, Outcome::complete, kAllPass},
    {"led_answer_none",
     Program::short_waits,
     {},
     {{"message_box", "silent"}},
     Outcome::complete,
     with_led({kLedFailed}),
     [](const BenchRun& run) {
         // Only an entry flagged as a duplicate counts, so a second, separate question would not
         // satisfy the check.
         bool question_repeated = false;
         for (const auto& entry : run.host_log)
             question_repeated |=
                 entry.value("command", -1) == 6 && entry.value("duplicate", false);
         EXPECT_TRUE(question_repeated) << "the unanswered question was not asked again";
     }},

    // Firmware version.
    {"version_equal",
     Program::normal,
     {{"firmware_version", "1.2.3"}},
     {{"version", "1.2.3"}},
     Outcome::complete,
     with_version({version_ok("1.2.3")}),
     [](const BenchRun& run) {
         // The console shows the version file's path with its content, followed by an empty line.
         EXPECT_NE(run.result["stdout"].get<std::string>().find("\n/web/inc/version: 1.2.3\n\n"),
                   std::string::npos);
     }},
    {"version_different",
     Program::normal,
     {{"firmware_version", "1.2.4"}},
     {{"version", "1.2.3"}},
     Outcome::complete,
     with_version({version_failed("1.2.4")})},
    {"version_trailing_blank_differs",
     Program::normal,
     {{"firmware_version", "1.2.3"}},
     {{"version", "\"1.2.3 \""}},
     Outcome::complete,
     with_version({version_failed("1.2.3")})},
    {"version_file_missing",
     Program::normal,
     {{"firmware_version", "none"}},
     {},
     Outcome::complete,
     with_version({version_failed("")})},
    {"version_filling_its_buffer_passes",
     Program::normal,
     {{"firmware_version", kVersionOf62}},
     {{"version", kVersionOf62}},
     Outcome::complete,
     with_version({version_ok(kVersionOf62)})},
    {"version_whose_line_feed_does_not_fit",
     Program::normal,
     {{"firmware_version", kVersionOf63}},
     {{"version", kVersionOf63}},
     Outcome::complete,
     with_version({kVersionTooLong}),
     expect_line_refused("/web/inc/version", 64, "\n")},
    {"version_too_long_ending_in_the_hosts",
     Program::normal,
     {{"firmware_version", kVersionEndingRight}},
     {{"version", "1.0.0"}},
     Outcome::complete,
     with_version({kVersionTooLong}),
     expect_line_refused("/web/inc/version", 69, "1.0.0")},
    {"version_host_silent",
     Program::short_waits,
     {},
     {{"version", "silent"}},
     Outcome::complete,
     with_version({version_failed("1.0.0")})},

    // Clock.
    {"clock_set_to_hosts_time",
     Program::normal,
     {},
     {},
     Outcome::complete,
     kAllPass,
     [](const BenchRun& run) {
         // Index 2 is the third date call, after the one that sets the test time and the one that
         // reads it back.
         EXPECT_EQ(tool_calls(run.result, "date")[2],
                   (std::vector<std::string>{"date", "202501021530.00"}));
         // The clock runs on from the host's time until the bench reads it.
         const std::string now = run.result["clock"]["now"].get<std::string>();
         // Fifteen characters reach the tens digit of the minutes, so any time from 15:30 up to
         // 15:39:59 passes and leaves the bench nearly ten minutes to read the clock.
         EXPECT_EQ(now.substr(0, 15), "2025-01-02T15:3") << now;
     }},
    {"clock_message_from_clock_not_host_text",
     Program::normal,
     {},
     {{"time", "01021530"}},
     Outcome::complete,
     // Month, day, hours and minutes from the host; the year stays the test time's.
     with_date({date_set(" 03/01/02 15:30")})},
    {"clock_bad_time_text_shell_words",
     Program::normal,
     {},
     {{"time", "\"0102; reboot\""}},
     Outcome::complete,
     with_date({kDateFailure}),
     expect_time_text_refused("0102; reboot")},
    {"clock_bad_time_text_colons",
     Program::normal,
     {},
     {{"time", "12:30"}},
     Outcome::complete,
     with_date({kDateFailure}),
     expect_time_text_refused("12:30")},
    {"clock_host_time_silent",
     Program::short_waits,
     {},
     {{"time", "silent"}},
     Outcome::complete,
     with_date({})},
    {"clock_minute_off",
     Program::normal,
     {{"clock", "minute-off"}},
     {},
     Outcome::complete,
     with_date({kDateFailure}),
     expect_no_time_request},

    // MAC address provisioning.
    {"mac_previously_set",
     Program::normal,
     {},
     {{"mac", kNewMac}},
     Outcome::complete,
     kAllPass,
     [](const BenchRun& run) {
         // The script does offer kNewMac, so a program that asked would get an address; a unit
         // already programmed must not ask.
         EXPECT_FALSE(has(request_codes(run.host_log), 4)) << "asked for an address";
         EXPECT_TRUE(tool_calls(run.result, "eeprom").empty());
         EXPECT_EQ(run.result["eeprom_address"], kProgrammedMac);
     }},
    {"mac_file_too_long_ending_in_placeholder",
     Program::normal,
     {{"eeprom_address", kMacEndingInPlaceholder}},
     {{"mac", kNewMac}},
     Outcome::complete,
     with_mac({kMacFileTooLong}),
     [](const BenchRun& run) {
         // The file system is there: no reboot; the file's tail is not the
         // unit's address: nothing asked for, nothing programmed.
         expect_line_refused("/web/inc/macaddress", 81, kPlaceholderMac)(run);
         EXPECT_FALSE(has(request_codes(run.host_log), 4)) << "asked for an address";
         EXPECT_TRUE(tool_calls(run.result, "eeprom").empty()) << run.result["tools"];
         EXPECT_EQ(run.result["eeprom_address"], kMacEndingInPlaceholder);
     }},
    {"mac_placeholder_with_blank_counts_as_set",
     Program::normal,
     {{"eeprom_address", "\"00:11:22:33:44:55 \""}},
     {{"mac", kNewMac}},
     Outcome::complete,
     with_mac({previously_set("00:11:22:33:44:55 ")})},
    {"mac_placeholder_plus_address",
     Program::normal,
     {{"eeprom_address", kPlaceholderMac}},
     {{"mac", kNewMac}},
     Outcome::complete,
     with_mac({attempting(kNewMac), kMacOk}),
     [](const BenchRun& run) {
         // Exactly one call is allowed, with the address as an argument of its own.
         EXPECT_EQ(tool_calls(run.result, "eeprom"),
                   (std::vector<std::vector<std::string>>{{"eeprom", "-m", kNewMac}}));
         // The content of the EEPROM is checked apart from the call, since the arguments alone do
         // not show that the address was stored.
         EXPECT_EQ(run.result["eeprom_address"], kNewMac);
         EXPECT_NE(run.result["stdout"].get<std::string>().find(
                       std::string("ATTEMPTING TO SET MAC ADDRESS: ") + kNewMac + "\n"),
                   std::string::npos);
     }},
    {"mac_placeholder_plus_empty_reply",
     Program::normal,
     {{"eeprom_address", kPlaceholderMac}},
     {{"mac", "empty"}},
     Outcome::complete,
     with_mac({kNoMac}),
     expect_eeprom_not_run},
    {"mac_placeholder_plus_header_only_reply",
     Program::normal,
     {{"eeprom_address", kPlaceholderMac}},
     {{"mac", "nopayload"}},
     Outcome::complete,
     with_mac({kNoMac}),
     expect_eeprom_not_run},
    {"mac_placeholder_host_silent",
     Program::short_waits,
     {{"eeprom_address", kPlaceholderMac}},
     {{"mac", "silent"}},
     Outcome::complete,
     with_mac({kNoMac}),
     expect_eeprom_not_run},
    {"mac_placeholder_plus_five_groups",
     Program::normal,
     {{"eeprom_address", kPlaceholderMac}},
     {{"mac", "02:00:5e:00:53"}},
     Outcome::complete,
     with_mac({maybe(attempting("02:00:5e:00:53")), kMacUnable}),
     expect_mac_refused},
    {"mac_placeholder_plus_shell_words",
     Program::normal,
     {{"eeprom_address", kPlaceholderMac}},
     {{"mac", "\"02:00:5e:00:53:01; reboot\""}},
     Outcome::complete,
     with_mac({maybe(attempting("02:00:5e:00:53:01; reboot")), kMacUnable}),
     expect_mac_refused},
    {"mac_placeholder_plus_option",
     Program::normal,
     {{"eeprom_address", kPlaceholderMac}},
     {{"mac", "-h"}},
     Outcome::complete,
     with_mac({maybe(attempting("-h")), kMacUnable}),
     expect_mac_refused},
    {"mac_eeprom_failing",
     Program::normal,
     {{"eeprom_address", kPlaceholderMac}, {"eeprom_exit", "3"}},
     {{"mac", kNewMac}},
     Outcome::complete,
     with_mac({attempting(kNewMac), kMacUnable}),
     [](const BenchRun& run) {
         // The run is const, and operator[] on a const JSON object requires the key to exist.
         ASSERT_TRUE(run.result.contains("tools"));
         bool eeprom_ran = false;
         // Walks the raw entries because tool_calls gives only the arguments, and the exit status
         // is needed too.
         for (const auto& call : run.result["tools"]) {
             if (call.value("tool", "") != "eeprom")
                 continue;
             eeprom_ran = true;
             EXPECT_EQ(call["argv"], json::array({"eeprom", "-m", kNewMac}));
             EXPECT_EQ(call["status"], 3);
         }
         // Without this the loop would pass when no eeprom call was recorded.
         EXPECT_TRUE(eeprom_ran);
         // A failed call leaves the old address in place, and the program reports kMacUnable for
         // its exit status 3.
         EXPECT_EQ(run.result["eeprom_address"], kPlaceholderMac);
     }},
};

// Each parameter pairs a case with a processor, so the same table serves the native and the
// foreign builds.
class FactorySequence : public testing::TestWithParam<std::tuple<SequenceCase, Processor>> {};

// The case's bench request with the build of the program for processor.
BenchRequest request_for(const SequenceCase& c, Processor processor) {
    BenchRequest request;
    request.program = program_path(processor, c.program, false);
    // key_file puts the case's keys over the base ones. Scenario and script do not depend on the
    // processor, so a foreign run and its native partner face the same unit and the same host.
    request.scenario = key_file(kBaseScenario, c.scenario);
    request.script = key_file(kBaseScript, c.script);
    return request;
}

TEST_P(FactorySequence, OnTheBench) {
    SKIP_UNLESS_THE_BENCH_CAN_RUN();
    const SequenceCase& c = std::get<0>(GetParam());
    const Processor processor = std::get<1>(GetParam());
    SKIP_UNLESS_THE_PROCESSOR_CAN_RUN(processor, c.program, false);

    // A foreign row's native run of the same case, alongside, for comparison.
    testkit::TempFolder native_dir;
    // Declared after native_dir and therefore destroyed before it. The destructor of a future from
    // std::async waits for its task, so when an assertion returns early the folder is not removed
    // while the native run still uses it.
    std::future<BenchRun> native;
    if (processor != Processor::native) {
        // The async policy starts the run at once on another thread; a deferred task would start
        // only at get(). c refers to the test's parameter, which outlives the task.
        native = std::async(std::launch::async, [&c, &native_dir] {
            return run_on_bench(request_for(c, Processor::native), native_dir.path);
        });
    }
    // A folder of its own keeps this run's files apart from those of the native run going on at
    // the same time.
    testkit::TempFolder dir;
    const BenchRequest request = request_for(c, processor);
    const BenchRun run = run_on_bench(request, dir.path);
    // Attached to each failure below, so a report holds both inputs and the bench's own output.
    SCOPED_TRACE("run folder " + run.folder + "\nscenario:\n" + *request.scenario + "script:\n" +
                 *request.script + "bench said:\n" + run.bench_stderr);
    // The checks below index into the result by key, which needs an object.
    ASSERT_TRUE(run.result.is_object()) << "no result";
    SCOPED_TRACE("program output:\n" + run.result.value("stdout", std::string()));
    EXPECT_EQ(run.result["bench"]["processor"],
              processor == Processor::native ? "x86_64" : testkit::processor_name(processor));

    // Both a missing host and the reboot make main return -1, seen as 255. Failed tests do not
    // count: every_test_failing_still_ends expects 0.
    const int exit_status = c.outcome == Outcome::complete ? 0 : 255;
    expect_ended_by_itself(run, exit_status);

    // Every request comes from the appliance; only discovery is broadcast,
    // the rest goes to the host it found.
    for (const auto& entry : run.host_log) {
        // rfind with position 0 matches only at the start, so this is a prefix test that fixes the
        // address and leaves the port open.
        EXPECT_EQ(entry.value("from", "").rfind("198.18.0.2:", 0), 0u) << entry;
        EXPECT_FALSE(entry.value("malformed", false)) << entry;
        EXPECT_EQ(entry.value("to", ""),
                  entry.value("command", -1) == 0 ? "255.255.255.255" : kStationAddress)
            << entry;
    }

    const std::vector<HostMessage> received = host_messages(run.host_log);
    // Without a host there is nobody to post to, so the console text is the only account of the
    // run.
    if (c.outcome == Outcome::no_host) {
        EXPECT_EQ(run.result["stdout"], kDiscoveryFailedOutput);
        EXPECT_TRUE(received.empty()) << describe(received);
    } else {
        EXPECT_NE(run.result["stdout"].get<std::string>().find(std::string("Discovered Host: ") +
                                                               kStationAddress + "\n"),
                  std::string::npos);
        // The banner is three messages long. A shorter list has to stop the test here, because the
        // indexes and begin() + 3 below would run past its end.
        ASSERT_GE(received.size(), 3u) << describe(received);
        EXPECT_EQ(received[0].status, 1);
        EXPECT_EQ(received[0].text, "Kavrel Automated Testing and Initialization");
        EXPECT_EQ(received[1].status, 0);
        EXPECT_EQ(received[1].text, "Version 1.1");
        EXPECT_EQ(received[2].status, 0);
        EXPECT_FALSE(received[2].text.empty()) << "the notice line is empty";
        // The rows list only what follows the banner, so its three messages are cut off before the
        // comparison.
        const std::vector<HostMessage> after_banner(received.begin() + 3, received.end());
        EXPECT_TRUE(messages_match(c.messages, after_banner)) << "expected:\n"
                                                              << describe(c.messages) << "got:\n"
                                                              << describe(after_banner);
        // Compared in both directions: the reboot must be requested in the rebooted case and must
        // not be in a complete one.
        EXPECT_EQ(run.result["reboot_requested"], c.outcome == Outcome::rebooted);
    }
    // In the other outcomes the LED test does not run, so there are no masks or watchdog calls to
    // compare.
    if (c.outcome == Outcome::complete)
        expect_leds_restored(run);
    // A row without a check of its own holds an empty function, and calling that would throw.
    if (c.check)
        c.check(run);

    // get() waits for the native run and passes on any exception from it. It may be called only
    // for a foreign row, since for a native one the future was never given a task.
    if (processor != Processor::native)
        expect_same_as_native(run, native.get());
}

// The native rows keep their names; the foreign ones are the same rows again.
INSTANTIATE_TEST_SUITE_P(Cases, FactorySequence,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Processor::native)),
                         row_name<SequenceCase>);
// The prefix Arm keeps these tests apart from the native ones, whose row names they share, and
// lets a filter select one processor.
INSTANTIATE_TEST_SUITE_P(Arm, FactorySequence,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Processor::arm)),
                         row_name<SequenceCase>);
// The big-endian rows: a number sent in the machine's own byte order would differ here from the
// native run's datagrams.
INSTANTIATE_TEST_SUITE_P(Ppc, FactorySequence,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Processor::ppc)),
                         row_name<SequenceCase>);

}  // namespace
}  // namespace systemtests
