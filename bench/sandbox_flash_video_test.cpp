// The flash's faults and the video service, seen from inside the sandbox by a
// shell playing the program.

#include <gtest/gtest.h>

#include <ostream>

#include "bench_test_harness.h"

namespace bench_test {
namespace {

// Scripts copy files to the flash or start and stop the video service, while the scenario decides
// which fault they meet. Each test checks the effect twice: in the lines the script prints, and in
// the tools entries of the result, picked out by calls_of. The second check tells a fault that was
// put in on purpose from one that merely looks the same. This helper hands a script to sh as a
// single argument.
std::vector<std::string> shell(const std::string& script) {
    return {"/bin/sh", "-c", script};
}

// The calls of one tool in the result.
std::vector<nlohmann::json> calls_of(const nlohmann::json& result, const std::string& tool) {
    std::vector<nlohmann::json> calls;
    // The order of the calls is kept, so copies[k] can later be matched with the copy made in pass
    // k.
    for (const auto& call : result["tools"]) {
        // value gives an empty string for an entry without the key, where a plain lookup could
        // fail.
        if (call.value("tool", "") == tool)
            calls.push_back(call);
    }
    return calls;
}

TEST(SandboxFlash, AnExistingTestFolderIsThereBeforeTheRun) {
    REQUIRE_ROOT();
    BenchCall call;
    call.scenario = "flash = has-test-folder\n";
    // mkdir has to fail because the folder is there already. The semicolon lets cat run all the
    // same and show the file inside it.
    call.program = shell("mkdir /flash/test || echo mkdir-failed; cat /flash/test/left-over");
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string out = run.result["stdout"];
    EXPECT_TRUE(has_line(out, "mkdir-failed")) << out;
    EXPECT_TRUE(has_line(out, "left by an earlier run")) << out;
    EXPECT_EQ(run.result["flash_left"], (nlohmann::json{"test", "test/left-over"}));
}

// Eight copies of an 8 KiB file, compared with it afterwards.
const char kCopies[] =
    "echo cp=$(command -v cp); mkdir /flash/test; head -c 8192 /dev/urandom > /flash/test/file;"
    "for k in 0 1 2 3 4 5 6 7; do cp /flash/test/file /flash/test/file$k;"
    "  if cmp -s /flash/test/file /flash/test/file$k; then echo same-$k; else echo differs-$k; fi;"
    "done; wc -c < /flash/test/file5";

struct CopyCase {
    const char* name;
    const char* scenario;
    const char* cp;
    int faulty;        // the copy that differs, -1 for none
    const char* size;  // of copy 5
};

class SandboxCopies : public ::testing::TestWithParam<CopyCase> {};

TEST_P(SandboxCopies, StandInCpOnlyWhenAsked) {
    REQUIRE_ROOT();
    const CopyCase& c = GetParam();
    BenchCall call;
    call.scenario = c.scenario;
    call.program = shell(kCopies);
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string out = run.result["stdout"];
    EXPECT_TRUE(has_line(out, std::string("cp=") + c.cp)) << out;
    for (int k = 0; k < 8; ++k) {
        // Exactly one copy may differ. With faulty at -1 no k matches, so all eight must be the
        // same.
        std::string line = (k == c.faulty ? "differs-" : "same-") + std::to_string(k);
        EXPECT_TRUE(has_line(out, line)) << line << " missing in:\n" << out;
    }
    EXPECT_TRUE(has_line(out, c.size)) << out;
    auto copies = calls_of(run.result, "cp");
    // The system's cp leaves no entry in tools, so a run without a fault must show none and has
    // nothing further to check.
    if (c.faulty < 0) {
        EXPECT_TRUE(copies.empty()) << run.result["tools"];
        return;
    }
    ASSERT_EQ(copies.size(), 8u) << run.result["tools"];
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(copies[k]["argv"], (nlohmann::json{"cp", "/flash/test/file",
                                                     "/flash/test/file" + std::to_string(k)}));
        // The faulty copy reports success as well, so a program can find the fault just by
        // comparing the files.
        EXPECT_EQ(copies[k]["status"], 0);
        // Either field marks a copy that was tampered with, and it has to appear on the faulty one
        // and on no other.
        EXPECT_EQ(copies[k].contains("damaged_offset") || copies[k].contains("shortened_to"),
                  k == c.faulty)
            << copies[k];
    }
}

// Shown by its name in test output.
void PrintTo(const CopyCase& c, std::ostream* out) {
    *out << c.name;
}

// Copies are counted from 0, so 5 in the scenarios is file5, the one whose size the script prints.
// A damaged byte leaves the size at 8192, while the short copy loses one byte and has 8191.
INSTANTIATE_TEST_SUITE_P(
    Faults, SandboxCopies,
    ::testing::Values(CopyCase{"system_cp", "", "/usr/bin/cp", -1, "8192"},
                      CopyCase{"damaged_byte", "flash_damage = 5:3", "/bench/tools/cp", 5, "8192"},
                      CopyCase{"one_byte_short", "flash_short = 5", "/bench/tools/cp", 5, "8191"}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts the service as the program does, waits for its pid file, stops it
// by its pid and says what is left. The service takes a stop only once its
// dump is whole: the dump, if it makes one, is there when it has ended.
std::string video_script() {
    return "sh -c 'vps d &'; i=0; while [ ! -s /var/run/vps.pid ] && [ $i -lt 300 ]; do"
           "  sleep 0.1; i=$((i+1)); done;"
           "pid=$(cat /var/run/vps.pid); kill $pid; while kill -0 $pid 2>/dev/null; do sleep 0.05; "
           "done;"
           "test -e /tmp/viddump.dat && echo bytes=$(wc -c < /tmp/viddump.dat);"
           "test -e /var/run/vps.pid || echo pid-file-gone;"
           "touch /bench/screen/x 2>/dev/null || echo screen-readonly";
}

struct VideoCase {
    const char* name;
    const char* scenario;
    bool screen_host;  // a host that describes its screen through {screen}
    const char* bytes_line;
    const char* source;
    // -1 when no dump is made. The test also uses the sign to choose the shorter wait.
    long long matches;
};

class SandboxVideo : public ::testing::TestWithParam<VideoCase> {};

TEST_P(SandboxVideo, ServiceDumpsAndStopsOnKill) {
    REQUIRE_ROOT();
    const VideoCase& c = GetParam();
    BenchCall call;
    call.scenario = c.scenario;
    call.program = shell(video_script());
    if (c.screen_host)
        call.host = probe("probe-station") + " {screen}";
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const std::string out = run.result["stdout"];
    if (*c.bytes_line) {
        EXPECT_TRUE(has_line(out, c.bytes_line)) << out;
    } else {
        EXPECT_EQ(out.find("bytes="), std::string::npos) << out;
    }
    EXPECT_TRUE(has_line(out, "pid-file-gone")) << out;
    EXPECT_TRUE(has_line(out, "screen-readonly")) << out;
    EXPECT_TRUE(run.result["processes_left"].empty()) << run.result["processes_left"];
    auto services = calls_of(run.result, "vps");
    ASSERT_EQ(services.size(), 1u) << run.result["tools"];
    EXPECT_EQ(services[0]["argv"], (nlohmann::json{"vps", "d"}));
    EXPECT_EQ(services[0]["source"], c.source);
    EXPECT_EQ(services[0]["matches"], c.matches);
    EXPECT_EQ(services[0]["stopped_by"], "SIGTERM");
    if (c.screen_host) {
        EXPECT_EQ(run.result["screen"],
                  "state = on\nwidth = 640\nheight = 480\nbar_width = 3\nunit = probe\n");
    } else {
        EXPECT_EQ(run.result["screen"], nullptr);
    }
}

// 640 pixels at bar width 3: 71 whole runs per line; 800 at 4: 66.
// Shown by its name in test output.
void PrintTo(const VideoCase& c, std::ostream* out) {
    *out << c.name;
}

// The sizes are two bytes per pixel: 640 x 480 x 2 = 614400 and 800 x 600 x 2 = 960000. The
// matches are whole runs per line times lines: 71 x 480 = 34080 and 66 x 600 = 39600. The service
// without a dump must still write its pid file and stop on SIGTERM.
INSTANTIATE_TEST_SUITE_P(
    Captures, SandboxVideo,
    ::testing::Values(VideoCase{"screen_of_the_host", "", true, "bytes=614400", "screen",
                                71LL * 480},
                      VideoCase{"scenario_without_host", "video_resolution = 800x600\n", false,
                                "bytes=960000", "scenario", 66LL * 600},
                      VideoCase{"no_dump", "video = no-dump\n", false, "", "scenario", -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bench_test
