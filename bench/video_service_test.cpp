#include "video_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "state_files.h"
#include "tool_test_folder.h"
#include "video_dump.h"

namespace bench {
namespace {

constexpr int64_t kNow = 1797807365;

struct ServiceCase {
    const char* name;
    const char* scenario;
    const char* screen;  // the host's screen file; nullptr: none
    const char* source;
    int width, height, bar_width;
    bool dump_written;
    long long matches;
};

void PrintTo(const ServiceCase& c, std::ostream* out) {
    *out << c.name;
}

// Waits until path exists or the child has ended; the service writes its
// files at once, so the bound is only a guard.
bool wait_for_file(const std::string& path, pid_t child) {
    // 1000 tries 10 ms apart bound the wait at about 10 seconds.
    for (int i = 0; i < 1000; ++i) {
        if (std::filesystem::exists(path))
            return true;
        // This also reaps a child that has ended, so its status can't be collected again
        // afterwards.
        if (waitpid(child, nullptr, WNOHANG) == child)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int wait_status(pid_t child) {
    int status = 0;
    waitpid(child, &status, 0);
    // Death by a signal maps to 128 plus its number: a child killed by SIGTERM (15) gives 143, so
    // a status of 0 shows that the service caught the signal and returned.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class VideoService : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(VideoService, RecordsItsPidDumpsTheScreenAndStopsOnSigterm) {
    const ServiceCase& c = GetParam();
    ToolTestFolder folder;
    folder.use_scenario(c.scenario);
    if (c.screen)
        write_file_atomically(folder.paths.screen_file, c.screen);
    const std::string pid_path = folder.paths.var_run + "/vps.pid";
    const std::string dump_path = folder.paths.tmp + "/viddump.dat";

    pid_t child = fork();
    ASSERT_GE(child, 0) << "fork: " << std::strerror(errno);
    // _exit skips destructors and atexit handlers, so the child neither destroys its copy of
    // folder nor flushes output buffered by the test runner a second time.
    if (child == 0)
        _exit(run_stand_in("vps", {"vps", "d"}, folder.paths, kNow).status);

    ASSERT_TRUE(wait_for_file(pid_path, child)) << "no pid file";
    EXPECT_EQ(read_file_or(pid_path, ""), std::to_string(child) + "\n");
    // The pid file comes before the dump; the dump appears whole, under its name.
    const std::string last_file = c.dump_written ? dump_path : pid_path;
    ASSERT_TRUE(wait_for_file(last_file, child));
    if (c.dump_written) {
        std::string dump = read_file_or(dump_path, "");
        // Two bytes per pixel: 800 x 600 gives 960000 bytes.
        EXPECT_EQ(dump.size(), static_cast<std::size_t>(c.width) * c.height * 2);
    }
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the service ended by itself";
    ASSERT_EQ(kill(child, SIGTERM), 0);
    // Blocks until the child is gone, so the checks below see the final state.
    EXPECT_EQ(wait_status(child), 0);
    EXPECT_FALSE(std::filesystem::exists(pid_path)) << "the pid file was left";
    EXPECT_EQ(std::filesystem::exists(dump_path), c.dump_written);
    for (const auto& entry : std::filesystem::directory_iterator(folder.paths.tmp))
        EXPECT_EQ(entry.path().filename(), "viddump.dat") << "a side file was left";

    auto calls = folder.calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call["tool"], "vps");
    EXPECT_EQ(call["argv"], (nlohmann::json{"vps", "d"}));
    EXPECT_EQ(call["status"], 0);
    EXPECT_EQ(call["source"], c.source);
    EXPECT_EQ(call["width"], c.width);
    EXPECT_EQ(call["height"], c.height);
    EXPECT_EQ(call["bar_width"], c.bar_width);
    EXPECT_EQ(call["dump_written"], c.dump_written);
    EXPECT_EQ(call["matches"], c.matches);
    EXPECT_EQ(call["stopped_by"], "SIGTERM");
}

const char kScreen800[] =
    "state = on\nwidth = 800\nheight = 600\nbar_width = 4\nunit = 198.18.0.2\n";

// Where bars are drawn, matches is the whole groups of three bars in a row times the rows: 800 /
// (3 * 4) gives 66, 1024 / 15 gives 68 and 640 / 18 gives 35. The count case expects the number in
// its scenario instead, and no_dump expects -1.
INSTANTIATE_TEST_SUITE_P(
    Captures, VideoService,
    ::testing::Values(
        ServiceCase{"screen_of_the_host", "", kScreen800, "screen", 800, 600, 4, true, 66LL * 600},
        ServiceCase{"default_resolution", "", "state = on\nwidth = 0\nheight = 0\nbar_width = 5\n",
                    "screen", 1024, 768, 5, true, 68LL * 768},
        ServiceCase{"no_screen_file_takes_the_scenario",
                    "bar_width = 6\nvideo_resolution = 640x480", nullptr, "scenario", 640, 480, 6,
                    true, 35LL * 480},
        ServiceCase{"bars_switched_off", "", "state = off\n", "screen-off", 1024, 768, 0, true, 0},
        ServiceCase{"count", "video = count:4999", kScreen800, "screen", 800, 600, 4, true, 4999},
        ServiceCase{"no_dump", "video = no-dump", kScreen800, "screen", 800, 600, 4, false, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs in this process without a fork, since a refused call returns at once instead of waiting for
// a signal.
TEST(VideoServiceUsage, OnlyDumpModeIsKnown) {
    ToolTestFolder folder;
    ToolOutcome outcome = run_stand_in("vps", {"vps"}, folder.paths, kNow);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "usage: vps d\n");
    EXPECT_FALSE(std::filesystem::exists(folder.paths.var_run + "/vps.pid"));
}

}  // namespace
}  // namespace bench
