// The video test against the bench's scripted peer, with a stand-in video
// service first on PATH that writes a prepared dump.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "hostlink/pktsend.h"
#include "peer_run.h"
#include "video/vidtest.h"

namespace {

using peer_run::Posted;

constexpr const char* kPreparedDump = "/tmp/vps-dump.src";

// Started as "vps d": records its pid, writes the prepared dump (when there is
// one) in one step, and waits to be stopped.
constexpr const char* kVpsStandIn =
    "#!/bin/sh\n"
    "exec >/dev/null 2>&1 </dev/null\n"
    "echo \"$*\" > /tmp/vps.args\n"
    "echo $$ > /var/run/vps.pid\n"
    "if [ -f /tmp/vps-dump.src ]; then\n"
    "  cp /tmp/vps-dump.src /tmp/viddump.part && mv /tmp/viddump.part /tmp/viddump.dat\n"
    "fi\n"
    "exec sleep 600\n";

// One line of bars: black, then runs of blue, green and red, little-endian.
std::string bar_dump(int width, int runs) {
    std::string bytes(2, '\0');
    for (int run = 0; run < runs; ++run) {
        for (uint16_t colour : {PIXEL_BLUE, PIXEL_GREEN, PIXEL_RED}) {
            for (int i = 0; i < width; ++i) {
                bytes.push_back(static_cast<char>(colour & 0xFF));
                bytes.push_back(static_cast<char>(colour >> 8));
            }
        }
    }
    return bytes;
}

// True when the process pid has ended (gone, or a zombie), waiting up to 5 s.
bool process_ended(pid_t pid) {
    for (int tries = 0; tries < 100; ++tries) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Runs the video piece with the stand-in service; prints afterwards whether
// the dump is left, the service's arguments and whether it still runs.
int with_report(int (*piece)()) {
    int result = piece();
    struct stat status;
    std::printf("\ndump left: %s", stat(VIDEO_DUMP_FILE, &status) == 0 ? "yes" : "no");
    std::ifstream args("/tmp/vps.args");
    std::string line;
    std::getline(args, line);
    std::printf("\nvps args: %s", line.c_str());
    std::ifstream pid_file(VPS_PID_FILE);
    pid_t pid = 0;
    if (pid_file >> pid && pid > 1)
        std::printf("\nvps stopped: %s", process_ended(pid) ? "yes" : "no");
    return result;
}

struct VideoCase {
    const char* name;
    int width_from_host;
    int runs;  // -1: the service writes no dump
    int answer;
    bool one_pass;  // TestVideo(800, 600) alone instead of vid_test
    std::vector<Posted> posted;
    std::vector<std::string> questions;
};

// Shown by its name in test output.
void PrintTo(const VideoCase& c, std::ostream* out) {
    *out << c.name;
}

class VideoLinkTest : public testing::TestWithParam<VideoCase> {};

int one_pass() {
    TestVideo(800, 600);
    return 0;
}

const Posted kFirstPass = {MSG_INFO, "Testing video at 800x600 resolution."};
const Posted kSecondPass = {MSG_INFO, "Testing video at monitors default resolution."};
const Posted kTooFew = {MSG_FAILURE, "Video pattern failed. Expecting 5000 patterns minimum."};
const std::string kQuality = "Does Picture Quality of the Screen Look Right?";
const std::string kQualityFailure = "Screen Picture Qualality Failure.";

TEST_P(VideoLinkTest, CountsTheBarsOfEachPass) {
    if (std::string reason = peer_run::skip_reason(); !reason.empty())
        GTEST_SKIP() << reason;
    const VideoCase& c = GetParam();
    auto setup = [&c] {
        mkdir("/tmp/fakebin", 0755);
        peer_run::write_file("/tmp/fakebin/vps", kVpsStandIn, true);
        std::string path = std::string("/tmp/fakebin:") + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        if (c.runs >= 0)
            peer_run::write_file(kPreparedDump, bar_dump(4, c.runs));
    };
    std::string script = "bars = " + std::to_string(c.width_from_host) +
                         "\nmessage_box = " + std::to_string(c.answer) + "\n";
    auto outcome = peer_run::run(
        script, [&c] { return with_report(c.one_pass ? one_pass : vid_test); }, setup, 150);
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.posted, c.posted);
    EXPECT_EQ(outcome.questions, c.questions);

    // Bars asked for at 800x600 (and the default), the dump gone, the service stopped.
    auto bars = outcome.with_command(CMD_ACTIVATE_VIDEO_BARS);
    EXPECT_EQ(bars.size(), c.one_pass ? 1u : 2u);
    EXPECT_NE(outcome.output.find("\ndump left: no"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("\nvps args: d"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("\nvps stopped: yes"), std::string::npos) << outcome.output;
    if (c.runs >= 0 && c.width_from_host == 4) {
        std::string size = "\nfilesize=" + std::to_string(bar_dump(4, c.runs).size());
        EXPECT_NE(outcome.output.find(size + "\npattern start offset 1 0 1f 1f 1f 1f 3e0"),
                  std::string::npos)
            << outcome.output.substr(0, 400);
    }
}

std::vector<Posted> both_passes_fail(const std::string& count) {
    Posted found = {MSG_INFO, "Found " + count + " patterns"};
    return {kFirstPass, found, kTooFew, kSecondPass, found, kTooFew};
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, VideoLinkTest,
    testing::Values(
        VideoCase{
            "5000_matches_pass", 4, 5000, ANSWER_YES, false, {kFirstPass, kSecondPass}, {kQuality}},
        VideoCase{
            "4999_matches_fail", 4, 4999, ANSWER_YES, false, both_passes_fail("4999"), {kQuality}},
        VideoCase{"operator_says_no",
                  4,
                  6000,
                  ANSWER_NO,
                  false,
                  {kFirstPass, kSecondPass},
                  {kQuality, kQualityFailure}},
        VideoCase{"wrong_bar_width", 3, 6000, ANSWER_YES, false, both_passes_fail("0"), {kQuality}},
        // A width the analysis cannot take is not analysed.
        VideoCase{"bar_width_out_of_range",
                  22,
                  6000,
                  ANSWER_YES,
                  true,
                  {{MSG_INFO, "Found -1 patterns"}, kTooFew},
                  {}},
        // The wait for the dump ends; the service started is stopped.
        VideoCase{
            "no_dump", 4, -1, ANSWER_YES, true, {{MSG_INFO, "Found -1 patterns"}, kTooFew}, {}}),
    [](const testing::TestParamInfo<VideoCase>& info) { return std::string(info.param.name); });

}  // namespace
