/*
 * Checks the summary against a table of hand-written bench results and host logs, and the status
 * names against a table of codes. Each summary row lists fragments that must occur somewhere in
 * the text, so a row says nothing about lines it does not mention. The row names become test
 * names, which is why they must be unique and hold only letters, digits and underscores.
 */
#include "run_summary.h"

#include <gtest/gtest.h>

namespace systemtests {
namespace {

using nlohmann::json;

// A fragment may run over a line end to pin the order: "Are all LED's on?\nFailures" shows that
// the repeated question was printed once, as the failure count follows directly.
struct SummaryCase {
    const char* name;
    json result;
    std::vector<json> host_log;
    std::vector<std::string> lines;  // each appears in the summary
};

void PrintTo(const SummaryCase& c, std::ostream* out) {
    *out << c.name;
}

// Builds the log entry of one status message. With duplicate set it stands for a repeat under the
// same xid: programmed_unit holds four such entries, one of them a repeat, and expects 3 messages
// and 1 failure.
json post(int xid, int status, const char* text, bool duplicate = false) {
    return {
        {"command", 7}, {"xid", xid}, {"status", status}, {"text", text}, {"duplicate", duplicate}};
}

// eeprom_failed puts a date call before the eeprom call, so the search has to pass over other
// tools. timed_out has a null exit_status as well as the flag, so it fails if the signal text wins
// over the time limit.
const SummaryCase kCases[] = {
    {"programmed_unit",
     {{"stdout", "\nAttempting to discover test host\nDiscovered Host: 198.18.0.1\n"},
      {"exit_status", 0},
      {"eeprom_address", "02:00:5e:00:53:01"},
      {"reboot_requested", false},
      {"tools", json::array({{{"tool", "eeprom"},
                              {"argv", {"eeprom", "-m", "02:00:5e:00:53:01"}},
                              {"status", 0}}})}},
     {json{{"command", 0}, {"duplicate", false}}, post(1, 1, "Banner"),
      json{{"command", 6}, {"text", "Are all LED's on?"}, {"duplicate", false}},
      json{{"command", 6}, {"text", "Are all LED's on?"}, {"duplicate", true}},
      post(2, 4, "LED TEST FAILED"), post(2, 4, "LED TEST FAILED", true),
      post(3, 2, "---------- End ----------")},
     {"Diagnostic host: 198.18.0.1\n", "Messages the host received (3):\n",
      "  TITLE: Banner\n  FAILURE: LED TEST FAILED\n  END: ---------- End ----------\n",
      "Operator asked: Are all LED's on?\nFailures", "Failures reported: 1\n",
      "MAC address: programmed 02:00:5e:00:53:01 (the EEPROM holds 02:00:5e:00:53:01)\n",
      "Reboot requested: no\n", "Exit status: 0 (the sequence ran to its end)\n"}},
    {"host_not_found",
     {{"stdout", "\nAttempting to discover test host\nError discovering host\n"},
      {"exit_status", 255},
      {"eeprom_address", "00:11:22:33:44:55"},
      {"tools", json::array()}},
     {},
     {"Diagnostic host: not found\n", "Messages the host received (0):\n",
      "MAC address: not programmed (the EEPROM holds 00:11:22:33:44:55)\n",
      "Exit status: 255 (-1: host not found"}},
    {"eeprom_failed",
     {{"stdout", ""},
      {"exit_status", 0},
      {"eeprom_address", "00:11:22:33:44:55"},
      {"reboot_requested", true},
      {"tools", json::array({{{"tool", "date"}, {"argv", {"date"}}, {"status", 0}},
                             {{"tool", "eeprom"},
                              {"argv", {"eeprom", "-m", "02:00:5e:00:53:01"}},
                              {"status", 3}}})}},
     {},
     {"MAC address: programming 02:00:5e:00:53:01 failed, eeprom exit status 3 (the EEPROM "
      "holds 00:11:22:33:44:55)\n",
      "Reboot requested: yes\n"}},
    {"timed_out",
     {{"exit_status", nullptr}, {"timed_out", true}},
     {},
     {"Exit status: killed at the time limit\n"}},
};

class RunSummary : public testing::TestWithParam<SummaryCase> {};

TEST_P(RunSummary, SaysWhatHappened) {
    const std::string text = summarize_run(GetParam().result, GetParam().host_log);
    // A missing fragment does not end the loop, so one run reports them all together with the full
    // text.
    for (const std::string& line : GetParam().lines)
        EXPECT_NE(text.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Cases, RunSummary, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StatusName, NamesTheKnownStatusesAndNumbersTheRest) {
    // 3 is a gap between known codes and -1 lies below them; both must come out as plain numbers.
    const std::pair<int, const char*> table[] = {{0, "INFO"},    {1, "TITLE"}, {2, "END"},
                                                 {4, "FAILURE"}, {3, "3"},     {-1, "-1"}};
    for (const auto& [status, name] : table)
        EXPECT_EQ(status_name(status), name);
}

}  // namespace
}  // namespace systemtests
