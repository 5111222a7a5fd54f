/*
 * Feeds hand-made pixel words, pid texts and small dump files to the video test's helpers and
 * compares what they return. The search, count and pid suites work purely in memory, one test per
 * table row. The dump tests go through the file system: a DumpFolder makes a private folder, the
 * bytes are written into it, validate_video_dump gets the path, and the folder's destructor clears
 * up. Nothing here starts or stops the video service or touches VIDEO_DUMP_FILE.
 */
#include "video/vidtest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "test_names.h"
#include "video/bar_dump_test_support.h"

namespace {

using namespace bar_dumps;

struct StartCase {
    const char* name;
    Words words;
    int offset;
    int start;  // -1: the word count
};

class FindPatternStartTest : public testing::TestWithParam<StartCase> {};

TEST_P(FindPatternStartTest, FindsTheBluePixelAfterBlack) {
    const StartCase& c = GetParam();
    // A negative expected start stands for the word count, so not-found rows need not repeat their
    // length: black_last_word has three words and therefore expects 3. The empty row passes length
    // 0, for which the answer is 0 as well.
    int len = static_cast<int>(c.words.size());
    EXPECT_EQ(find_pattern_start(c.words.data(), c.offset, len), c.start < 0 ? len : c.start);
}

// Shown by its name in test output.
void PrintTo(const StartCase& c, std::ostream* out) {
    *out << c.name;
}

// The offset rows fix where a marker may begin. With black at 0 and 2 and blue at 1 and 3, offset
// 1 starts on the first blue; its black lies before the offset, so that pair does not count and
// the answer is 3. In "later", the black at 2 is followed by another black, so the pair at 3 and 4
// gives 4.
INSTANTIATE_TEST_SUITE_P(Dumps, FindPatternStartTest,
                         testing::Values(StartCase{"at_start", {K, B, G}, 0, 1},
                                         StartCase{"later", {B, G, K, K, B}, 0, 4},
                                         StartCase{"from_offset_skips_earlier", {K, B, K, B}, 1, 3},
                                         StartCase{"offset_on_black", {K, B, K, B}, 2, 3},
                                         StartCase{"none", {B, G, R, K, G}, 0, -1},
                                         StartCase{"black_last_word", {B, B, K}, 0, -1},
                                         StartCase{"blue_then_black", {B, K}, 0, -1},
                                         StartCase{"empty", {}, 0, -1}),
                         [](const testing::TestParamInfo<StartCase>& info) {
                             // The name becomes part of the test's name, so within one table it
                             // must be unique and made of letters, digits and underscores;
                             // otherwise GoogleTest rejects the suite.
                             return std::string(info.param.name);
                         });

// A count of -1 marks a refused width, as distinct from 0, an allowed width for which no run
// matched.
struct CountCase {
    const char* name;
    Words words;
    int width;
    int count;
};

class CountMatchesTest : public testing::TestWithParam<CountCase> {};

TEST_P(CountMatchesTest, CountsRuns) {
    const CountCase& c = GetParam();
    EXPECT_EQ(count_pattern_matches(c.words.data(), static_cast<int>(c.words.size()), c.width),
              c.count);
}

Words one_wrong_pixel() {
    // First run has a wrong green pixel; the search resumes at the next marker.
    Words words = bar_line(2, 1);
    // Word 0 is the black pixel, 1 and 2 are blue, 3 and 4 green, so this spoils the second green.
    // The run appended after it is intact and has its own black pixel, which gives a count of 1.
    words[4] = R;
    return concat(words, bar_line(2, 1));
}

Words wrong_run_then_marker_inside() {
    // A broken run whose own words hold a marker: the search resumes after the
    // run's first word and finds it.
    Words words = {K, B, K, B, B, G, G, R, R};
    // At width 2 the run from word 1 already differs at word 2, which is black instead of blue.
    // The search goes on from word 2, finds the marker at 2 and 3, and words 3 to 8 then match, so
    // the count is 1. Resuming after the full six words of the broken run would miss it.
    return words;
}

// Shown by its name in test output.
void PrintTo(const CountCase& c, std::ostream* out) {
    *out << c.name;
}

// Widths 1 and 21 are the allowed ends: 21 needs 63 words, which fit COLOR_BUF_WORDS, while 22
// would need 66. In run_cut_short_at_end the run would take words 1 to 6 but the data stops at 5,
// so it must not count. In width_mismatch the third blue stands where width 2 expects green.
INSTANTIATE_TEST_SUITE_P(
    Dumps, CountMatchesTest,
    testing::Values(
        CountCase{"two_at_width_2",
                  {0x0000, 0x001F, 0x001F, 0x03E0, 0x03E0, 0x7C00, 0x7C00, 0x001F, 0x001F, 0x03E0,
                   0x03E0, 0x7C00, 0x7C00},
                  2,
                  2},
        CountCase{"no_marker", {B, B, G, G, R, R, B, B, G, G, R, R}, 2, 0},
        CountCase{"one_wrong_pixel_skipped", one_wrong_pixel(), 2, 1},
        CountCase{"marker_inside_broken_run", wrong_run_then_marker_inside(), 2, 1},
        CountCase{"run_cut_short_at_end", {K, B, B, G, G, R}, 2, 0},
        CountCase{"width_1", bar_line(1, 3), 1, 3}, CountCase{"width_21", bar_line(21, 2), 21, 2},
        CountCase{"width_mismatch", bar_line(3, 4), 2, 0},
        // The comparison that fails on a line's black pixel resumes the search
        // one word on, past that line's marker: the next line is not counted.
        CountCase{"two_lines", concat(bar_line(4, 5), bar_line(4, 5)), 4, 5},
        CountCase{"three_lines", concat(concat(bar_line(4, 5), bar_line(4, 5)), bar_line(4, 5)), 4,
                  10},
        CountCase{"lines_apart", concat(concat(bar_line(4, 5), {G}), bar_line(4, 5)), 4, 10},
        CountCase{"empty", {}, 4, 0}, CountCase{"width_0", bar_line(1, 3), 0, -1},
        CountCase{"width_22", bar_line(22, 2), 22, -1},
        CountCase{"width_minus_1", bar_line(1, 3), -1, -1}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

TEST(PassThreshold, FiveThousandPassesFourThousandNineHundredNinetyNineFails) {
    // Both sides of the threshold are tried with real counted runs, so a slip in counting long
    // dumps shows up as well as one in the comparison.
    for (int runs : {4999, 5000}) {
        Words words = bar_line(4, runs);
        int count = count_pattern_matches(words.data(), static_cast<int>(words.size()), 4);
        EXPECT_EQ(count, runs);
        EXPECT_EQ(video_pass_passes(count), runs >= 5000) << runs << " runs";
    }
    // The error result of the count must fail a pass too, not just a low count.
    EXPECT_FALSE(video_pass_passes(-1));
}

struct PidCase {
    const char* text;
    bool ok;
    int pid;
};

class VpsPidTest : public testing::TestWithParam<PidCase> {};

TEST_P(VpsPidTest, TakesOnlyADecimalPidAboveOne) {
    // The preset value shows whether a refused text leaves *pid untouched; no row uses 12345 as
    // its pid.
    pid_t pid = 12345;
    EXPECT_EQ(parse_vps_pid(GetParam().text, &pid), GetParam().ok)
        << "text: \"" << GetParam().text << "\"";
    EXPECT_EQ(pid, GetParam().ok ? GetParam().pid : 12345);
}

using testkit::readable_name;

// GoogleTest finds this overload through the namespace of PidCase, so it has to stay beside the
// type. Without it a failing row would be shown as raw bytes.
void PrintTo(const PidCase& c, std::ostream* out) {
    *out << "\"" << c.text << "\"";
    if (c.ok)
        *out << " (pid " << c.pid << ")";
    else
        *out << " (refused)";
}

// The rows " 12" and "+12" would get through a plain strtol, and "12a" and "1; reboot" would yield
// their leading digits, so the parser has to check the whole text. 2147483647 is the largest
// 32-bit pid_t and the number after it must be refused, not wrapped. The texts hold characters
// that test names cannot, hence readable_name.
INSTANTIATE_TEST_SUITE_P(
    Texts, VpsPidTest,
    testing::Values(PidCase{"123\n", true, 123}, PidCase{"123", true, 123}, PidCase{"2", true, 2},
                    PidCase{"2147483647", true, 2147483647}, PidCase{"-1", false, 0},
                    PidCase{"1", false, 0}, PidCase{"0", false, 0}, PidCase{"1; reboot", false, 0},
                    PidCase{"", false, 0}, PidCase{"12a", false, 0}, PidCase{" 12", false, 0},
                    PidCase{"+12", false, 0}, PidCase{"12 34", false, 0},
                    PidCase{"2147483648", false, 0}, PidCase{"99999999999999999999", false, 0},
                    PidCase{"\n", false, 0}),
    [](const testing::TestParamInfo<PidCase>& info) { return readable_name(info.param.text); });

// A dump file of its own in a fresh folder, removed with the folder.
struct DumpFolder {
    std::string dir;
    DumpFolder() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal. On failure dir stays empty, which the tests assert
        // against before using path().
        char pattern[] = "/tmp/vidtest-XXXXXX";
        char* made = mkdtemp(pattern);
        dir = made != nullptr ? made : "";
    }
    ~DumpFolder() {
        // With an empty dir, path() would name a file in the root folder, so nothing is removed
        // then. The file goes first because rmdir takes just empty folders; after a test whose
        // dump was deleted, that first removal simply finds nothing.
        if (!dir.empty()) {
            std::remove(path().c_str());
            rmdir(dir.c_str());
        }
    }
    std::string path() const { return dir + "/viddump.dat"; }
    void write_bytes(const std::vector<unsigned char>& bytes) const {
        std::FILE* file = std::fopen(path().c_str(), "wb");
        ASSERT_NE(file, nullptr);
        // Opening for writing has already created the file, so empty bytes leave a file of size
        // zero, which is a different case from a missing dump.
        size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
        ASSERT_EQ(written, bytes.size());
    }
    bool exists() const {
        struct stat status;
        return stat(path().c_str(), &status) == 0;
    }
};

struct DumpCase {
    const char* name;
    std::vector<unsigned char> bytes;
    int width;
    int count;
};

class VideoDumpTest : public testing::TestWithParam<DumpCase> {};

TEST_P(VideoDumpTest, ReadsCountsAndDeletesTheDump) {
    DumpFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    folder.write_bytes(GetParam().bytes);
    EXPECT_EQ(validate_video_dump(folder.path().c_str(), GetParam().width), GetParam().count);
    // Deleted whenever it could be opened and was not empty.
    EXPECT_EQ(folder.exists(), GetParam().bytes.empty());
}

std::vector<unsigned char> odd_byte_after_runs() {
    std::vector<unsigned char> bytes = little_endian(bar_line(3, 2));
    bytes.push_back(0x00);  // half a word: not analysed
    return bytes;
}

std::vector<unsigned char> ends_on_black() {
    // The last word is black: the probe past it finds the zeroed spare.
    std::vector<unsigned char> bytes = little_endian(concat(bar_line(2, 1), {K}));
    return bytes;
}

// Shown by its name in test output.
void PrintTo(const DumpCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, VideoDumpTest,
    testing::Values(DumpCase{"two_at_width_2", little_endian(bar_line(2, 2)), 2, 2},
                    DumpCase{"one_byte", {0x00}, 2, 0}, DumpCase{"empty", {}, 2, -1},
                    DumpCase{"odd_byte_after_runs", odd_byte_after_runs(), 3, 2},
                    DumpCase{"ends_on_black", ends_on_black(), 2, 1},
                    // The bar width of a failed request is not analysed; the dump still goes.
                    DumpCase{"failed_bar_request", little_endian(bar_line(2, 2)), -1, -1},
                    DumpCase{"width_22", little_endian(bar_line(2, 2)), 22, -1}),
    [](const testing::TestParamInfo<DumpCase>& info) { return std::string(info.param.name); });

TEST(VideoDump, MissingDumpGivesMinusOne) {
    DumpFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    EXPECT_EQ(validate_video_dump(folder.path().c_str(), 4), -1);
}

TEST(VideoDump, MarkerAcrossTheEndOfDataIsNotMatched) {
    // Data ends on black; the word after it in the block is spare, zeroed.
    DumpFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    folder.write_bytes(little_endian({B, G, R, K}));
    // The leading blue, green and red have no black before them, and the black at word 3 has no
    // blue below the length of 4, so no run starts. The result is 0 and not -1 because the dump
    // itself was readable.
    EXPECT_EQ(validate_video_dump(folder.path().c_str(), 1), 0);
}

}  // namespace
