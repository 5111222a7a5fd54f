/*
 * Checks the words handed to bwrap, and the small helpers beside them, without starting a sandbox
 * or making a run folder. layout_for supplies a complete layout, a test changes the fields it is
 * about, and bwrap_arguments turns it into a list. The tests search that list for neighbouring
 * words rather than compare it whole, because its /bin and /lib links depend on the machine's
 * /usr. Only the tail, from the launcher on, is compared by position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "sandbox.h"

namespace bench {
namespace {

// The fields not set here keep their defaults, which the tests build on: launcher_fd is 3,
// block_fd is -1, and screen_dir, emulator_path and sysroot are empty.
SandboxLayout layout_for(bool web_area, FlashKind flash) {
    SandboxLayout layout;
    layout.folder.root = "/tmp/ftbench-1-abc";
    layout.program_name = "factorytest";
    layout.program_path = "/build/factorytest";
    layout.program_args = {"x"};
    layout.web_area = web_area;
    layout.flash = flash;
    layout.console_slave = "/dev/pts/7";
    return layout;
}

// Whether args holds the three words option, from, to in a row.
bool has_mount(const std::vector<std::string>& args, const std::string& option,
               const std::string& from, const std::string& to) {
    // Adding to i instead of subtracting from size() keeps a list of fewer than three words from
    // wrapping round to a huge bound.
    for (size_t i = 0; i + 2 < args.size(); ++i) {
        if (args[i] == option && args[i + 1] == from && args[i + 2] == to)
            return true;
    }
    return false;
}

bool has_pair(const std::vector<std::string>& args, const std::string& option,
              const std::string& value) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == option && args[i + 1] == value)
            return true;
    }
    return false;
}

// Compares whole words, so "/web/inc" does not match the source path /tmp/ftbench-1-abc/web/inc. A
// mount point is therefore found only where it stands as a word of its own.
bool mentions(const std::vector<std::string>& args, const std::string& word) {
    return std::find(args.begin(), args.end(), word) != args.end();
}

TEST(BwrapArguments, BuildTheApplianceRoot) {
    auto args = bwrap_arguments(layout_for(true, FlashKind::present));
    for (const char* option :
         {"--die-with-parent", "--new-session", "--unshare-pid", "--unshare-ipc", "--unshare-uts"})
        EXPECT_TRUE(mentions(args, option)) << option;
    // The sandbox has to stay in the network namespace bwrap was started in; with a new one it
    // would lose the appliance's address.
    EXPECT_FALSE(mentions(args, "--unshare-net"));
    EXPECT_TRUE(has_pair(args, "--cap-drop", "ALL"));
    EXPECT_TRUE(has_mount(args, "--ro-bind", "/tmp/ftbench-1-abc/usr", "/usr"));
    EXPECT_TRUE(has_mount(args, "--ro-bind", "/etc", "/etc"));
    EXPECT_TRUE(has_mount(args, "--dev-bind", "/tmp/ftbench-1-abc/dev/wtchdg", "/dev/wtchdg"));
    EXPECT_TRUE(has_mount(args, "--dev-bind", "/tmp/ftbench-1-abc/dev/fpga", "/dev/fpga"));
    EXPECT_TRUE(has_mount(args, "--dev-bind", "/dev/pts/7", "/dev/console"));
    EXPECT_TRUE(has_mount(args, "--bind", "/tmp/ftbench-1-abc/web/inc", "/web/inc"));
    EXPECT_TRUE(has_mount(args, "--bind", "/tmp/ftbench-1-abc/flash", "/flash"));
    EXPECT_TRUE(has_mount(args, "--bind", "/tmp/ftbench-1-abc/var-run", "/var/run"));
    EXPECT_TRUE(has_mount(args, "--ro-bind", "/build/factorytest", "/appliance/bin/factorytest"));
    EXPECT_TRUE(has_mount(args, "--ro-bind", "/tmp/ftbench-1-abc/screen", "/bench/screen"));
    // The program comes last, after the launcher and its socket.
    ASSERT_GE(args.size(), 4u);
    // The positions count back from the end and hold for exactly one program argument and no
    // launcher options: launcher, socket 3, program, "x".
    EXPECT_EQ(args[args.size() - 4], "/bench/bin/bench-launch");
    EXPECT_EQ(args[args.size() - 3], "3");
    EXPECT_EQ(args[args.size() - 2], "/appliance/bin/factorytest");
    EXPECT_EQ(args.back(), "x");
}

// The native list comes first to show that the emulator words are absent by default; the same
// layout then gets an emulator and a sysroot. The emulator is bound under its last path component,
// so /usr/bin/qemu-arm appears as /bench/emulator/qemu-arm.
TEST(BwrapArguments, AForeignProgramRunsUnderItsEmulator) {
    SandboxLayout layout = layout_for(true, FlashKind::present);
    auto native = bwrap_arguments(layout);
    EXPECT_FALSE(mentions(native, "--emulate"));
    EXPECT_FALSE(mentions(native, "/bench/sysroot"));
    layout.emulator_path = "/usr/bin/qemu-arm";
    layout.sysroot = "/usr/arm-linux-gnueabihf";
    auto args = bwrap_arguments(layout);
    EXPECT_TRUE(has_mount(args, "--ro-bind", "/usr/bin/qemu-arm", "/bench/emulator/qemu-arm"));
    EXPECT_TRUE(has_mount(args, "--ro-bind", "/usr/arm-linux-gnueabihf", "/bench/sysroot"));
    // The launcher starts the emulator with the target's library root and the
    // preload library built for the target, then the program.
    const std::vector<std::string> tail = {"/bench/bin/bench-launch",
                                           "3",
                                           "--emulate",
                                           "/bench/emulator/qemu-arm",
                                           "/bench/sysroot",
                                           "/bench/bin/guest/libbench-devices.so",
                                           "/appliance/bin/factorytest",
                                           "x"};
    // Without this check, a list shorter than the eight words of tail would put the start of the
    // range below before begin().
    ASSERT_GE(args.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(args.end() - static_cast<long>(tail.size()), args.end()),
              tail);
}

// A second appliance has its own root, but its screen_dir names the first one's screen folder. The
// screen bind must follow screen_dir while /var/run still comes from the unit's own root. The
// block descriptor appears only once it is set to 0 or more.
TEST(BwrapArguments, AUnitOfSeveralSharesTheScreenAndMayBeHeld) {
    SandboxLayout layout = layout_for(true, FlashKind::present);
    EXPECT_FALSE(mentions(bwrap_arguments(layout), "--block-fd"));
    layout.folder.root = "/tmp/ftbench-1-abc-unit2";
    layout.screen_dir = "/tmp/ftbench-1-abc/screen";
    layout.block_fd = 5;
    auto args = bwrap_arguments(layout);
    EXPECT_TRUE(has_mount(args, "--ro-bind", "/tmp/ftbench-1-abc/screen", "/bench/screen"));
    EXPECT_TRUE(has_mount(args, "--bind", "/tmp/ftbench-1-abc-unit2/var-run", "/var/run"));
    EXPECT_TRUE(has_pair(args, "--block-fd", "5"));
}

// The first two fields are the input, the last two what the argument list must show for it.
// flash_option also tells a writable bind from a read-only one.
struct LayoutCase {
    bool web_area;
    FlashKind flash;
    bool web_bound;
    const char* flash_option;  // nullptr: /flash absent
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, FollowsTheScenario) {
    const LayoutCase& c = GetParam();
    auto args = bwrap_arguments(layout_for(c.web_area, c.flash));
    EXPECT_EQ(mentions(args, "/web/inc"), c.web_bound);
    // Looks for the mount point under whichever option, so a missing flash fails the test if
    // /flash is bound in some other way.
    EXPECT_EQ(mentions(args, "/flash"), c.flash_option != nullptr);
    if (c.flash_option) {
        EXPECT_TRUE(has_mount(args, c.flash_option, "/tmp/ftbench-1-abc/flash", "/flash"));
    }
}

// The names also become part of the test names, so they may hold only letters, digits and
// underscores. The switch has no default, which lets a compiler warn when a new FlashKind is not
// handled.
const char* flash_kind_name(FlashKind kind) {
    switch (kind) {
        case FlashKind::present:
            return "present";
        case FlashKind::missing:
            return "missing";
        case FlashKind::readonly:
            return "readonly";
        case FlashKind::has_test_folder:
            return "has_test_folder";
    }
    return "unknown";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LayoutCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const LayoutCase& c, std::ostream* out) {
    *out << (c.web_area ? "web area" : "no web area") << ", flash " << flash_kind_name(c.flash);
}

// The flash kinds are each tried with a web area; the one case without it shows that leaving out
// /web/inc does not disturb the flash bind.
INSTANTIATE_TEST_SUITE_P(Scenarios, Layout,
                         ::testing::Values(LayoutCase{true, FlashKind::present, true, "--bind"},
                                           LayoutCase{false, FlashKind::present, false, "--bind"},
                                           LayoutCase{true, FlashKind::readonly, true, "--ro-bind"},
                                           LayoutCase{true, FlashKind::missing, true, nullptr},
                                           LayoutCase{true, FlashKind::has_test_folder, true,
                                                      "--bind"}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             // Test names must be unique within the suite, so both inputs go in:
                             // the third case becomes web_area_flash_readonly.
                             return std::string(info.param.web_area ? "web_area" : "no_web_area") +
                                    "_flash_" + flash_kind_name(info.param.flash);
                         });

// The last word holds the placeholder twice and inside other text, so replacing whole words, or
// only the first match, would fail.
TEST(HostCommand, ScreenPlaceholderBecomesTheRunsScreenFile) {
    EXPECT_EQ(
        host_command_for({"diaghost", "--screen-file", "{screen}", "--x={screen},{screen}"},
                         "/tmp/ftbench-1-abc/screen/bars"),
        (std::vector<std::string>{"diaghost", "--screen-file", "/tmp/ftbench-1-abc/screen/bars",
                                  "--x=/tmp/ftbench-1-abc/screen/bars,/tmp/ftbench-1-abc/"
                                  "screen/bars"}));
    // A command without the placeholder must come back unchanged.
    EXPECT_EQ(host_command_for({"bench-peer", "--script", "s"}, "/x"),
              (std::vector<std::string>{"bench-peer", "--script", "s"}));
    RunFolder folder;
    folder.root = "/tmp/ftbench-1-abc";
    EXPECT_EQ(folder.screen_file(), "/tmp/ftbench-1-abc/screen/bars");
}

// Compares the whole list in order, so an added variable fails here as well as a changed one.
TEST(SandboxEnvironment, IsOnlyTheFourVariables) {
    EXPECT_EQ(sandbox_environment(), (std::vector<std::string>{"PATH=/bench/tools:/usr/bin:/bin",
                                                               "TZ=UTC", "HOME=/", "LANG=C"}));
}

// The order matters as much as the paths: the layer has to stand left of /usr to lie on top of it.
TEST(UsrOverlay, PutsTheToolLayerOverUsr) {
    RunFolder folder;
    folder.root = "/tmp/ftbench-1-abc";
    EXPECT_EQ(usr_overlay_lower(folder), "/tmp/ftbench-1-abc/usr-layer:/usr");
}

}  // namespace
}  // namespace bench
