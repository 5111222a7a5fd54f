#include "flash_copy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>

#include "state_files.h"
#include "tool_test_folder.h"

namespace bench {
namespace {

constexpr int64_t kNow = 1797807365;

// An 8 KiB source whose byte i is i mod 251, so every block differs.
std::string source_bytes() {
    std::string bytes(8192, '\0');
    // 1024 mod 251 is 20, so the pattern shifts by 20 from one block to the next and a misplaced
    // block would show.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

struct CopyCase {
    const char* name;
    const char* scenario;
    const char* copy;          // destination name
    long long damaged_offset;  // -1: none
    long long size;            // the copy's size afterwards
};

class FlashCopy : public ::testing::TestWithParam<CopyCase> {};

TEST_P(FlashCopy, CopiesThenAppliesTheScenariosFault) {
    const CopyCase& c = GetParam();
    ToolTestFolder folder;
    folder.use_scenario(c.scenario);
    const std::string dir = (folder.root / "flash" / "test").string();
    std::filesystem::create_directories(dir);
    const std::string source = dir + "/file";
    ASSERT_EQ(write_file_atomically(source, source_bytes()), 0);
    const std::string destination = dir + "/" + c.copy;

    ToolOutcome outcome = run_stand_in("cp", {"cp", source, destination}, folder.paths, kNow);
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    std::string copied = read_file_or(destination, "");
    ASSERT_EQ(static_cast<long long>(copied.size()), c.size);
    // The expected bytes are built from the source alone, cut to size and then inverted at one
    // offset. In damaged_copy, byte 3584 holds 3584 mod 251 = 70 and must become 185.
    std::string expected = source_bytes().substr(0, static_cast<std::size_t>(c.size));
    if (c.damaged_offset >= 0)
        expected[c.damaged_offset] = static_cast<char>(expected[c.damaged_offset] ^ 0xFF);
    EXPECT_EQ(copied, expected);
    EXPECT_EQ(read_file_or(source, ""), source_bytes()) << "the source was changed";

    auto calls = folder.calls();
    // Stops the test here if the count is wrong, since the checks below index calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["tool"], "cp");
    EXPECT_EQ(calls[0]["argv"], (nlohmann::json{"cp", source, destination}));
    EXPECT_EQ(calls[0]["status"], 0);
    if (c.damaged_offset >= 0) {
        EXPECT_EQ(calls[0]["damaged_offset"], c.damaged_offset);
    } else {
        // The key must be absent, not just zero or -1, so that a record never claims a fault that
        // was not made.
        EXPECT_FALSE(calls[0].contains("damaged_offset")) << calls[0];
    }
    if (c.size < 8192) {
        EXPECT_EQ(calls[0]["shortened_to"], c.size);
    } else {
        EXPECT_FALSE(calls[0].contains("shortened_to")) << calls[0];
    }
}

// Shown by its name in test output.
void PrintTo(const CopyCase& c, std::ostream* out) {
    *out << c.name;
}

// Beside each fault stands a near miss that must stay whole, such as file4 or file15 for copy 5.
// The first_block row shows that copy 0 and block 0 are real values, not "no fault".
INSTANTIATE_TEST_SUITE_P(
    Faults, FlashCopy,
    ::testing::Values(CopyCase{"plain_copy", "", "file5", -1, 8192},
                      CopyCase{"damaged_copy", "flash_damage = 5:3", "file5", 3 * 1024 + 512, 8192},
                      CopyCase{"another_copy_left_whole", "flash_damage = 5:3", "file4", -1, 8192},
                      CopyCase{"copy_fifteen_is_not_five", "flash_damage = 5:3", "file15", -1,
                               8192},
                      CopyCase{"first_block", "flash_damage = 0:0", "file0", 512, 8192},
                      CopyCase{"short_copy", "flash_short = 5", "file5", -1, 8191},
                      CopyCase{"short_another", "flash_short = 5", "file6", -1, 8192}),
    [](const auto& info) { return std::string(info.param.name); });

// Block 99 puts the offset at 99 * 1024 + 512 = 101888, far past the 8192 bytes copied, so the
// read finds nothing. The status stays 0 because cp itself succeeded.
TEST(FlashCopyFaults, ABlockBeyondTheCopyIsReported) {
    ToolTestFolder folder;
    folder.use_scenario("flash_damage = 2:99");
    const std::string source = (folder.root / "file").string();
    write_file_atomically(source, source_bytes());
    const std::string destination = (folder.root / "file2").string();
    ToolOutcome outcome = run_stand_in("cp", {"cp", source, destination}, folder.paths, kNow);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_NE(outcome.err.find("pread"), std::string::npos) << outcome.err;
    // Comparing the whole content also shows that the failed fault did not lengthen the copy.
    EXPECT_EQ(read_file_or(destination, ""), source_bytes());
    EXPECT_TRUE(folder.calls().at(0).contains("fault_failed"));
}

// The destination name matches the scenario's copy 1, so it is cp's nonzero status alone that
// keeps the fault from being tried.
TEST(FlashCopyFaults, CpsFailureIsPassedOn) {
    ToolTestFolder folder;
    folder.use_scenario("flash_damage = 1:0");
    const std::string missing = (folder.root / "no-such-file").string();
    ToolOutcome outcome =
        run_stand_in("cp", {"cp", missing, (folder.root / "file1").string()}, folder.paths, kNow);
    EXPECT_NE(outcome.status, 0);
    EXPECT_FALSE(std::filesystem::exists(folder.root / "file1"));
    // The exact status depends on the system's cp, so the record is compared with the outcome and
    // not with a fixed number.
    EXPECT_EQ(folder.calls().at(0)["status"], outcome.status);
}

}  // namespace
}  // namespace bench
