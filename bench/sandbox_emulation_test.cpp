// Programs built for other processors (32-bit ARM, big-endian PowerPC), run
// by the bench under qemu-user: the processor chosen from the program's ELF
// header, the device requests served by the preload library built for the
// target (qemu answers them itself, so the seccomp filter never sees them),
// and the clear refusals when the emulator or the target's libraries are
// missing. The foreign probes come from the cross build folders
// (FT_CROSS_BUILD_ARM, FT_CROSS_BUILD_PPC; scripts/ci-cross.sh).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_test_harness.h"
#include "foreign_builds.h"
#include "netns/spawn.h"
#include "temp_folder.h"

namespace bench_test {
namespace {

using testkit::Processor;

// Path of the probe below a build folder; FOREIGN_PROBE_OR_SKIP uses it both to check that the
// program can run and to find it.
const char kProbe[] = "bench/probes/probe-ioctl";

// The probe built for processor; skips the test, saying why, when it cannot run.
#define FOREIGN_PROBE_OR_SKIP(processor, path)                                            \
    do {                                                                                  \
        const std::string why_not = testkit::why_foreign_cannot_run(processor, {kProbe}); \
        if (!why_not.empty())                                                             \
            GTEST_SKIP() << why_not;                                                      \
        (path) = testkit::program_for(processor, kProbe, "");                             \
    } while (0)

// Treats anything but arm as PowerPC, so another Processor value would need a branch of its own
// here.
const char* emulator_of(Processor processor) {
    return processor == Processor::arm ? "qemu-arm" : "qemu-ppc";
}

// The parameter is the processor the probe was built for; every TEST_P below runs once for each
// value of the instantiation.
class Emulated : public testing::TestWithParam<Processor> {};

// Sends the LED requests of the native test through the emulator and expects the same text and
// records, which shows that neither the byte order nor the 32-bit layout of the program leaks into
// the results.
TEST_P(Emulated, LedRequestsReachTheBenchInBothCopyDirections) {
    REQUIRE_ROOT();
    std::string program;
    // Has to stand in the test body itself: GTEST_SKIP returns from the enclosing function, and
    // from a helper the test would go on with an empty path.
    FOREIGN_PROBE_OR_SKIP(GetParam(), program);
    BenchCall call;
    call.scenario = "led_mask = 0x12\n";
    call.program = {program, "get", "set", "255", "get", "set", "0", "get", "wrong-node"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    const auto& bench = run.result["bench"];
    EXPECT_EQ(bench["processor"], testkit::processor_name(GetParam()));
    EXPECT_EQ(bench["emulator"], emulator_of(GetParam()));
    // The call does not ask for preload. The bench picks it because of the emulator and gives its
    // reason in device_emulation_problem, checked next.
    EXPECT_EQ(bench["device_emulation"], "preload");
    EXPECT_EQ(bench["device_emulation_problem"], std::string("the program runs under ") +
                                                     emulator_of(GetParam()) +
                                                     ", which answers the device requests itself");
    // The values the program reads and writes are the masks, whatever its
    // byte order.
    EXPECT_EQ(run.result["stdout"],
              "get rc=0 errno=0 value=18\n"
              "set rc=0 errno=0 value=255\n"
              "get rc=0 errno=0 value=255\n"
              "set rc=0 errno=0 value=0\n"
              "get rc=0 errno=0 value=0\n"
              "wrong-node rc=-1 errno=ENOTTY\n");
    // The emulator and the preload library must not add warnings of their own to the program's
    // output.
    EXPECT_EQ(run.result["stderr"], "");
    EXPECT_EQ(run.result["led_masks_written"], (nlohmann::json{255, 0}));
    EXPECT_EQ(run.result["led_mask"], 0);
    // Five LED requests and the one on the wrong node, which is recorded with its error.
    ASSERT_EQ(run.result["ioctls"].size(), 6u) << run.result["ioctls"];
    EXPECT_EQ(run.result["ioctls"][0],
              (nlohmann::json{{"code", "0x40045704"}, {"node", "/dev/wtchdg"}, {"result", 0}}));
    EXPECT_EQ(run.result["ioctls"][1],
              (nlohmann::json{{"code", "0x80045705"}, {"node", "/dev/wtchdg"}, {"result", 0}}));
    // The last request is the code of a get, 0x40045704 as in entry 0, sent to the button's node:
    // the refusal depends on the node and not on the code alone.
    EXPECT_EQ(
        run.result["ioctls"][5],
        (nlohmann::json{
            {"code", "0x40045704"}, {"node", "/dev/fpga"}, {"result", -1}, {"error", "ENOTTY"}}));
}

// Being in an unnamed namespace, this type is separate from the ButtonCase of
// sandbox_devices_test.cpp, which has different members. With external linkage the two would break
// the one-definition rule in a common program.
struct ButtonCase {
    const char* scenario;
    const char* expected_stdout;
    nlohmann::json expected_result;
};

// Goes through the outcomes in a loop because the test's parameter is already taken by the
// processor.
TEST_P(Emulated, ResetButtonRequestsReachTheBench) {
    REQUIRE_ROOT();
    std::string program;
    FOREIGN_PROBE_OR_SKIP(GetParam(), program);
    const ButtonCase cases[] = {
        {"button = after:1\n", "button rc=0 errno=0\n", 0},
        {"button = fail\n", "button rc=-1 errno=EIO\n", -1},
        // A signal ends the waiting request, as with a real driver.
        {"button = never\n", "button rc=-1 errno=EINTR\n", nullptr},
    };
    for (const ButtonCase& c : cases) {
        // Adds the scenario to failure messages, which would otherwise not tell which round of the
        // loop failed.
        SCOPED_TRACE(c.scenario);
        BenchCall call;
        call.scenario = c.scenario;
        call.program = {program, "button"};
        // Only the case that gets no answer needs the extra argument, with which the probe ends
        // its wait by a signal; without it the run would last until the time limit.
        if (std::string(c.scenario).find("never") != std::string::npos)
            call.program.push_back("1");
        BenchRun run = run_bench(call);
        ASSERT_EQ(run.exit_code, 0) << run.messages;
        EXPECT_EQ(run.result["stdout"], c.expected_stdout);
        ASSERT_EQ(run.result["ioctls"].size(), 1u) << run.result["ioctls"];
        EXPECT_EQ(run.result["ioctls"][0]["code"], "0x20004604");
        EXPECT_EQ(run.result["ioctls"][0]["node"], "/dev/fpga");
        EXPECT_EQ(run.result["ioctls"][0]["result"], c.expected_result);
    }
}

// Naming the emulator that the bench would choose anyway must be accepted and lead to the same
// run. No scenario is set, so the mask read is the default 0.
TEST_P(Emulated, TheEmulatorMayBeNamed) {
    REQUIRE_ROOT();
    std::string program;
    FOREIGN_PROBE_OR_SKIP(GetParam(), program);
    BenchCall call;
    call.program = {program, "get"};
    call.options = {"--emulator", emulator_of(GetParam())};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    EXPECT_EQ(run.result["stdout"], "get rc=0 errno=0 value=0\n");
    EXPECT_EQ(run.result["bench"]["emulator"], emulator_of(GetParam()));
}

// Takes away one requirement at a time and expects exit code 2 with a message that names the
// missing or unsuitable piece. Each part starts from a fresh BenchCall, so no option is carried
// over into the next.
TEST_P(Emulated, IsRefusedWhenWhatItNeedsIsMissing) {
    REQUIRE_ROOT();
    std::string program;
    FOREIGN_PROBE_OR_SKIP(GetParam(), program);
    const std::string processor = testkit::processor_name(GetParam());
    const std::string emulator = emulator_of(GetParam());
    // With two processors the other one is simply the opposite; its emulator exists by name but
    // cannot run this program.
    const Processor other = GetParam() == Processor::arm ? Processor::ppc : Processor::arm;

    // Another processor's emulator.
    BenchCall wrong;
    wrong.program = {program, "get"};
    wrong.options = {"--emulator", emulator_of(other)};
    BenchRun run = run_bench(wrong);
    EXPECT_EQ(run.exit_code, 2);
    // The message has to name both sides, the processor the emulator serves and the one the
    // program is built for, so the whole sentence is compared.
    EXPECT_NE(run.messages.find(std::string("--emulator ") + emulator_of(other) + " runs " +
                                testkit::processor_name(other) + " programs, and " + program +
                                " is built for " + processor),
              std::string::npos)
        << run.messages;

    // The target's libraries.
    BenchCall no_sysroot;
    no_sysroot.program = {program, "get"};
    no_sysroot.options = {"--sysroot", "/nonexistent/sysroot"};
    run = run_bench(no_sysroot);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.messages.find("/nonexistent/sysroot, which is missing"), std::string::npos)
        << run.messages;

    // The emulator: a PATH with the bench's tools and not qemu.
    testkit::TempFolder tools("ftbench-test");
    // Links just these two tools into an otherwise empty folder, so that the emulator is what the
    // bench misses and not bwrap or ip.
    for (const char* tool : {"bwrap", "ip"}) {
        const std::string machine_tool = netns::find_on_path(tool);
        // An empty path would mean the tool is missing on the machine itself; stopping here names
        // it instead of failing later in symlink.
        ASSERT_FALSE(machine_tool.empty()) << tool;
        ASSERT_EQ(symlink(machine_tool.c_str(), (tools.path + "/" + tool).c_str()), 0)
            << std::strerror(errno);
    }
    BenchCall no_emulator;
    no_emulator.program = {program, "get"};
    // The folder of links is the whole PATH, so a qemu installed on the machine is not found
    // through it.
    no_emulator.env = {"PATH=" + tools.path};
    run = run_bench(no_emulator);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.messages.find("runs under " + emulator + ", which is not installed"),
              std::string::npos)
        << run.messages;
    // The refusal comes before the run starts, so there is no result to read, only the message.
    EXPECT_EQ(run.result, nullptr);

    // The preload library built for the target: the probe alone in a folder.
    testkit::TempFolder alone("ftbench-test");
    // The copy leaves its build folder behind, and with it the library for the target. The
    // expected message names the new folder, which shows that the bench looks next to the program.
    const std::string copy = alone.path + "/probe-ioctl";
    std::filesystem::copy_file(program, copy);
    // Sets the mode explicitly, so that a copy that is not executable cannot be the cause of the
    // refusal.
    ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    BenchCall no_library;
    no_library.program = {copy, "get"};
    run = run_bench(no_library);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(
        run.messages.find("no libbench-devices.so built for " + processor + " in " + alone.path),
        std::string::npos)
        << run.messages;
}

// Four tests for two processors make eight, named after the processor.
INSTANTIATE_TEST_SUITE_P(Processors, Emulated, testing::Values(Processor::arm, Processor::ppc),
                         [](const testing::TestParamInfo<Processor>& info) {
                             return testkit::processor_name(info.param);
                         });

// The counterpart to the emulated runs: a program for the machine's own processor gets no
// emulator, and options that make sense only with one are refused instead of being ignored. The
// expected name x86_64 ties this test to such a machine.
TEST(Emulation, ANativeProgramRunsDirectlyAndSaysItsProcessor) {
    REQUIRE_ROOT();
    BenchCall call;
    call.program = {probe("probe-ioctl"), "get"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    EXPECT_EQ(run.result["bench"]["processor"], "x86_64");
    // Null and not an empty string stands for a direct run.
    EXPECT_EQ(run.result["bench"]["emulator"], nullptr);
    EXPECT_EQ(run.result["bench"]["device_emulation"], "seccomp");

    // Reuses the call that has just succeeded, so the added option is the sole reason for the
    // refusal.
    call.options = {"--sysroot", "/usr/arm-linux-gnueabihf"};
    run = run_bench(call);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.messages.find("--sysroot /usr/arm-linux-gnueabihf: " + probe("probe-ioctl") +
                                " runs without an emulator"),
              std::string::npos)
        << run.messages;

    // The assignment replaces the list, so --sysroot from the step before is gone and the
    // complaint is about the emulator's processor.
    call.options = {"--emulator", "qemu-arm"};
    run = run_bench(call);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.messages.find("--emulator qemu-arm runs arm programs, and " +
                                probe("probe-ioctl") + " is built for x86_64"),
              std::string::npos)
        << run.messages;
}

}  // namespace
}  // namespace bench_test
