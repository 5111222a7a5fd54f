// The flash, serial port, reset button, USB and memory tests against the
// bench's scripted peer over a real link.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/misctest.h"
#include "hostlink/pktsend.h"
#include "peer_run.h"
#include "system/unique_fd.h"

namespace {

using peer_run::Posted;

// A macro because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave only the helper, and the test body would run on.
#define SKIP_UNLESS_ROOT()                                                 \
    do {                                                                   \
        if (std::string reason = peer_run::skip_reason(); !reason.empty()) \
            GTEST_SKIP() << reason;                                        \
    } while (0)

// ---- USB ----

struct UsbCase {
    int count;
    bool fails;
};

class UsbLinkTest : public testing::TestWithParam<UsbCase> {};

TEST_P(UsbLinkTest, OnlyTwoDevicesPass) {
    SKIP_UNLESS_ROOT();
    auto outcome = peer_run::run("usb = " + std::to_string(GetParam().count) + "\n", TestUSBPorts);
    ASSERT_EQ(outcome.error, "");
    // The result is 0 for every count, so a wrong count shows only in the posted failure message.
    EXPECT_EQ(outcome.result, 0);
    std::vector<Posted> expected = {{MSG_INFO, "TESTING USB PORT."}};
    if (GetParam().fails)
        expected.push_back({MSG_FAILURE, "Failed to find USB devices."});
    EXPECT_EQ(outcome.posted, expected);
    EXPECT_EQ(outcome.with_command(CMD_GET_USB_COUNT).size(), 1u);
}

void PrintTo(const UsbCase& c, std::ostream* out) {
    *out << c.count << " USB devices" << (c.fails ? " (fails)" : " (passes)");
}

INSTANTIATE_TEST_SUITE_P(Counts, UsbLinkTest,
                         testing::Values(UsbCase{1, true}, UsbCase{2, false}, UsbCase{3, true},
                                         UsbCase{0, true}),
                         [](const testing::TestParamInfo<UsbCase>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // text from PrintTo, with its spaces and brackets, cannot serve here.
                             return "count_" + std::to_string(info.param.count);
                         });

// ---- Memory ----

TEST(MemoryLinkTest, PassingBlockPostsOnlyItsTitle) {
    SKIP_UNLESS_ROOT();
    auto outcome = peer_run::run("", MemoryTests);
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, 0);
    // The whole list is compared, so a failure message from any of the memory tests would break
    // this.
    EXPECT_EQ(outcome.posted, (std::vector<Posted>{{MSG_INFO, "TESTING MEMORY."}}));
}

// ---- Reset button ----

TEST(ResetLinkTest, MissingDeviceIsReportedAtOnce) {
    SKIP_UNLESS_ROOT();
    struct stat status;
    // With the device present the open could succeed and the test would go on to wait for a button
    // nobody presses.
    if (stat("/dev/fpga", &status) == 0)
        GTEST_SKIP() << "this machine has a /dev/fpga";
    auto outcome = peer_run::run("", reset_test);
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.posted,
              (std::vector<Posted>{{MSG_INFO, "PRESS THE RESET BUTTON."},
                                   {MSG_FAILURE, "Reset test failed to open device /dev/fpga."}}));
    // The waiting prompt must be absent: the failed open has to end the test before the wait
    // begins.
    EXPECT_EQ(outcome.output.find("Waiting for reset button"), std::string::npos);
}

// ---- Flash ----

constexpr const char* kFlashDir = "/tmp/flashtest";

// A "cp" first on PATH that copies, then (for copy 5) does fault to it.
std::string cp_with_fault(const std::string& fault) {
    // "$2" is the copy's destination, so only a path ending in /file5 gets the fault. The real cp
    // is called by its full path, since a bare cp would find this script again through PATH. A
    // failing cp passes its own status on.
    return "#!/bin/sh\n/bin/cp \"$@\" || exit $?\ncase \"$2\" in\n*/file5) " + fault +
           " ;;\nesac\n";
}

// One way a copy can go wrong, with the result, messages and leftover files it must lead to.
struct FlashCase {
    const char* name;
    std::string cp_fault;  // shell command on "$2"; empty: a plain cp
    // When false the folder is absent, and even the source file cannot be created.
    bool make_dir;
    int result;
    std::vector<Posted> posted;
    // Sorted names, each with a space before it, as the piece prints them; empty when nothing is
    // left.
    std::string left;  // files left in the folder after the test
};

// Shown by its name in test output.
void PrintTo(const FlashCase& c, std::ostream* out) {
    *out << c.name;
}

class FlashLinkTest : public testing::TestWithParam<FlashCase> {};

TEST_P(FlashLinkTest, VerifiesEveryCopy) {
    SKIP_UNLESS_ROOT();
    const FlashCase& c = GetParam();
    // Runs in the child, after /tmp has become private, so neither the folder, the fake cp nor the
    // changed PATH reaches the test process or later cases.
    auto setup = [&c] {
        if (c.make_dir)
            mkdir(kFlashDir, 0755);
        if (!c.cp_fault.empty()) {
            mkdir("/tmp/fakebin", 0755);
            peer_run::write_file("/tmp/fakebin/cp", cp_with_fault(c.cp_fault), true);
            // The fake folder goes first so that a cp looked up by name finds the script; the rest
            // of PATH stays for dd, truncate and rm.
            std::string path = std::string("/tmp/fakebin:") + getenv("PATH");
            setenv("PATH", path.c_str(), 1);
        }
    };
    // Runs the flash check, then lists what it left behind. The piece is in a child process, so
    // only its int result and its standard output come back; the file names therefore travel as a
    // final "left:" line.
    auto piece = [] {
        unsigned char buf[FLASH_BLOCK_SIZE];
        unsigned char tbuf[FLASH_BLOCK_SIZE];
        fill_flash_buffer(buf);
        int result = validate_rwfile_in(kFlashDir, FLASH_FILES, FLASH_BLOCKS, buf, tbuf);
        std::vector<std::string> names;
        // A missing folder makes opendir fail and leaves the list empty, which is what the
        // no_folder case expects.
        if (DIR* dir = opendir(kFlashDir)) {
            while (struct dirent* entry = readdir(dir)) {
                if (entry->d_name[0] != '.')
                    names.push_back(entry->d_name);
            }
            closedir(dir);
        }
        // readdir gives no fixed order; sorting makes the line comparable.
        std::sort(names.begin(), names.end());
        std::printf("\nleft:");
        for (const auto& name : names)
            std::printf(" %s", name.c_str());
        return result;
    };
    auto outcome = peer_run::run("", piece, setup);
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(outcome.posted, c.posted);
    std::string left = "\nleft:" + c.left;
    // Guards the subtraction below, which would wrap round on output shorter than the expected
    // ending.
    ASSERT_GE(outcome.output.size(), left.size());
    EXPECT_EQ(outcome.output.substr(outcome.output.size() - left.size()), left);
    if (c.make_dir) {
        // rfind from position 0 returns 0 only when the output starts with this text, so this is a
        // prefix test.
        EXPECT_EQ(outcome.output.rfind("\ncreate file /tmp/flashtest/file\nWriting to file "
                                       "/tmp/flashtest/file\nWriting to /tmp/flashtest/file0",
                                       0),
                  0u)
            << outcome.output;
    }
}

// The numbers follow from 1024-byte blocks, eight to a file. Offset 3172 is 3 * 1024 + 100, so the
// damaged byte lies in block 3. A copy of 8191 bytes is 7 * 1024 + 1023, so the last read gives
// rc=1023. In the leftovers, copies 0 to 4 are gone because they verified, while the faulty copy
// and those after it remain; when all pass only the source file stays.
INSTANTIATE_TEST_SUITE_P(
    Copies, FlashLinkTest,
    testing::Values(
        FlashCase{"all_copies_pass", "", true, 0, {}, " file"},
        FlashCase{"damaged_byte_in_block_3_of_copy_5",
                  "printf Z | dd of=\"$2\" bs=1 seek=3172 conv=notrunc 2>/dev/null",
                  true,
                  -1,
                  {{MSG_FAILURE,
                    "Data read doesn't match data written in block 3, file: "
                    "/tmp/flashtest/file5, function=validate_rwfile"}},
                  " file file5 file6 file7"},
        FlashCase{"copy_5_one_byte_short",
                  "truncate -s 8191 \"$2\"",
                  true,
                  -1,
                  {{MSG_FAILURE,
                    "Unable to write bytes to flash.  file=/tmp/flashtest/file5, "
                    "rc=1023, function=validate_rwfile"}},
                  " file file5 file6 file7"},
        FlashCase{"copy_5_missing",
                  "rm \"$2\"",
                  true,
                  -1,
                  {{MSG_FAILURE,
                    "Unable to open file: /tmp/flashtest/file5 in function validate_rwfile"}},
                  " file file6 file7"},
        FlashCase{"no_folder",
                  "",
                  false,
                  -1,
                  {{MSG_FAILURE,
                    "Unable to create file: /tmp/flashtest/file in function validate_rwfile"}},
                  ""}),
    [](const testing::TestParamInfo<FlashCase>& info) { return std::string(info.param.name); });

// ---- Serial ports ----

// A pty standing in for the console port: the test holds the master (and the
// slave, so reading the master works before the port is opened) and records
// all that is written to the port; as a loop-back plug it writes it back.
struct ConsolePty {
    UniqueFd master;
    UniqueFd slave;
    // Stays empty when no pty could be made; run_serial_test takes that as the failure sign.
    std::string slave_path;
    // Filled by the plug thread, so read it only after finish() has joined that thread.
    std::string written;  // all the port's output
    std::atomic<bool> stop{false};
    std::thread plug;

    // On failure it returns before the thread starts, which leaves plug not joinable and finish()
    // with nothing to wait for.
    explicit ConsolePty(bool loopback) {
        master.reset(posix_openpt(O_RDWR | O_NOCTTY));
        if (!master.valid() || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)
            return;
        slave_path = ptsname(master.get());
        slave.reset(open(slave_path.c_str(), O_RDWR | O_NOCTTY));
        struct termios raw;
        tcgetattr(slave.get(), &raw);
        // Raw mode keeps the bytes as written. The default terminal settings would echo input and
        // turn each newline into carriage return and newline, spoiling the comparison with kLine.
        cfmakeraw(&raw);
        tcsetattr(slave.get(), TCSANOW, &raw);
        plug = std::thread([this, loopback] { carry(loopback); });
    }
    // Destroying a thread that is still joinable ends the program, so it must be joined on every
    // way out.
    ~ConsolePty() { finish(); }

    // Stops the plug once nothing more has come for a while.
    void finish() {
        // May be called twice, as run_serial_test and the destructor do: after the first join the
        // thread is no longer joinable.
        stop = true;
        if (plug.joinable())
            plug.join();
    }

    // The plug's loop: records what arrives at the master and, with loopback, writes it back so
    // that the port reads its own output.
    void carry(bool loopback) {
        char chunk[512];
        int quiet_ms = 0;
        // Ends only when stop is set and nothing has come for 300 ms, that is six polls of 50 ms
        // in a row. Quiet time counts before stop as well, so a port long silent ends at once,
        // while bytes still in the pty are collected first.
        while (!stop || quiet_ms < 300) {
            struct pollfd watched = {master.get(), POLLIN, 0};
            if (poll(&watched, 1, 50) <= 0) {
                quiet_ms += 50;
                continue;
            }
            ssize_t got = read(master.get(), chunk, sizeof chunk);
            // A failed read counts as quiet time, so that it cannot keep the loop alive after
            // stop.
            if (got <= 0) {
                quiet_ms += 50;
                continue;
            }
            quiet_ms = 0;
            written.append(chunk, static_cast<size_t>(got));
            if (loopback && write(master.get(), chunk, static_cast<size_t>(got)) < 0)
                std::perror("pty write");
        }
    }
};

// 17 characters and the zero byte that is sent with them. The length is given because construction
// from a plain literal would end at the zero byte and lose it.
const std::string kLine = std::string("This is a string\n\0", 18);

const Posted kTestingSerial = {MSG_INFO, "TESTING CONSOLE and ZTU Serial Ports."};
const Posted kSerialWaiting = {MSG_INFO,
                               "Serial Port Test: Waiting for data to be sent and received."};
const Posted kNothingReceived = {MSG_FAILURE, "Serial Port Test failed to receive data."};
const Posted kSerialCompleted = {MSG_INFO, "Serial port test completed."};

// The serial test against a pty of its own as the console port: its outcome,
// and all it wrote to the port. A pty that cannot be made is the outcome's
// error.
struct SerialRun {
    peer_run::Outcome outcome;
    std::string written;
};

SerialRun run_serial_test(bool loopback) {
    // Made before the run, so the port exists and is being drained when the child opens it by
    // path.
    ConsolePty port(loopback);
    SerialRun run;
    if (port.slave_path.empty()) {
        run.outcome.error = "no pty for the console port";
        return run;
    }
    const std::string path = port.slave_path;
    run.outcome = peer_run::run("", [path] { return test_serial_port(path.c_str()); });
    // Joins the plug thread before written is copied: this collects the last bytes and avoids
    // reading the string while the thread appends to it.
    port.finish();
    run.written = port.written;
    return run;
}

TEST(SerialLinkTest, LoopedBackPortPassesAndStopsWriting) {
    SKIP_UNLESS_ROOT();
    const SerialRun run = run_serial_test(true);
    ASSERT_EQ(run.outcome.error, "");
    EXPECT_EQ(run.outcome.result, 0);
    EXPECT_EQ(run.outcome.posted,
              (std::vector<Posted>{kTestingSerial, kSerialWaiting, kSerialCompleted}));
    ASSERT_GE(run.written.size(), kLine.size());
    EXPECT_EQ(run.written.substr(0, kLine.size()), kLine);
    // Fewer bytes than the full number of writes shows that the test stopped sending once its data
    // came back.
    EXPECT_LT(run.written.size(), SERIAL_MAX_WRITES * kLine.size());
}

TEST(SerialLinkTest, PortWithoutLoopFailsAfterOneHundredWrites) {
    SKIP_UNLESS_ROOT();
    const SerialRun run = run_serial_test(false);
    ASSERT_EQ(run.outcome.error, "");
    // Receiving nothing still returns 0; the failure is told by the message alone.
    EXPECT_EQ(run.outcome.result, 0);
    EXPECT_EQ(run.outcome.posted, (std::vector<Posted>{kTestingSerial, kSerialWaiting,
                                                       kNothingReceived, kSerialCompleted}));
    std::string all_writes;
    for (int i = 0; i < SERIAL_MAX_WRITES; ++i)
        all_writes += kLine;
    // An exact match proves both the number of writes and that no byte was changed or lost.
    EXPECT_EQ(run.written, all_writes);
}

TEST(SerialLinkTest, PortThatCannotBeOpenedPostsTheMessagesInOrder) {
    SKIP_UNLESS_ROOT();
    // The parent folder does not exist, so the open fails even for root.
    auto outcome =
        peer_run::run("", [] { return test_serial_port("/nonexistent-folder/console"); });
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, 0);
    // A failed open does not end the test: the waiting, failure and completion messages still
    // follow it.
    EXPECT_EQ(outcome.posted, (std::vector<Posted>{kTestingSerial,
                                                   {MSG_FAILURE, "Unable to open ZTU port."},
                                                   kSerialWaiting,
                                                   kNothingReceived,
                                                   kSerialCompleted}));
}

}  // namespace
