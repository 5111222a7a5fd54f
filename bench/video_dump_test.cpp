/*
 * Checks generated dumps against a second, separately written search. count_runs decodes nothing
 * itself: dump_pixels turns the bytes into words, and the number of runs found must equal the
 * matches the generator reports. The parameterised cases cover whole frames this way, while the
 * small tests compare exact pixels or the results that have no usable dump.
 */
#include "video_dump.h"

#include <gtest/gtest.h>

#include <vector>

namespace bench {
namespace {

// The appliance's way of counting, written out independently: from each
// black-then-blue marker compare whole blue-green-red runs; a run that
// differs sends the search on to the next marker after its first word.
long long count_runs(const std::vector<std::uint16_t>& words, int bar_width) {
    // One whole run: bar_width words of each colour, so 12 words at bar width 4.
    std::vector<std::uint16_t> expected;
    for (std::uint16_t colour : {kBluePixel, kGreenPixel, kRedPixel})
        expected.insert(expected.end(), static_cast<std::size_t>(bar_width), colour);
    const std::size_t n = words.size();
    // Reads past the end give 0. That is black, so it matches no colour of a run, and a run cut
    // off by the end of the dump is not counted.
    auto word = [&](std::size_t i) -> std::uint16_t { return i < n ? words[i] : 0; };
    // Returns the index of the blue word, where the first run begins, or n when no marker is left.
    auto next_marker = [&](std::size_t from) {
        for (std::size_t i = from; i < n; ++i) {
            if (word(i) == kBlackPixel && word(i + 1) == kBluePixel)
                return i + 1;
        }
        return n;
    };
    long long count = 0;
    std::size_t offset = next_marker(0);
    while (offset < n) {
        bool same = true;
        for (std::size_t k = 0; k < expected.size() && same; ++k)
            same = word(offset + k) == expected[k];
        if (same) {
            ++count;
            // Runs follow each other directly, so the next one is compared without looking for
            // another marker.
            offset += expected.size();
        } else {
            // The search resumes after offset, so a black word at offset itself cannot begin the
            // next marker. An 800-pixel line at bar width 4 ends in a cut-off run (799 = 66 * 12 +
            // 7), so the mismatch falls there, ahead of the next line's black word.
            offset = next_marker(offset + 1);
        }
    }
    return count;
}

TEST(VideoDump, LinesStartBlackThenRepeatBlueGreenRed) {
    // After the black pixel 13 remain: two runs of 6 and one blue pixel of a third. The cut-off
    // run is not counted, so two lines give 4 matches.
    VideoDump dump = make_video_dump({14, 2, 2}, VideoKind::bars, 0);
    ASSERT_TRUE(dump.written);
    const std::vector<std::uint16_t> line = {0x0000, 0x001F, 0x001F, 0x03E0, 0x03E0,
                                             0x7C00, 0x7C00, 0x001F, 0x001F, 0x03E0,
                                             0x03E0, 0x7C00, 0x7C00, 0x001F};
    std::vector<std::uint16_t> both = line;
    both.insert(both.end(), line.begin(), line.end());
    EXPECT_EQ(dump_pixels(dump.bytes), both);
    EXPECT_EQ(dump.matches, 4);
    // Little-endian on the wire: blue is 1F 00.
    EXPECT_EQ(dump.bytes.substr(0, 4), std::string("\x00\x00\x1f\x00", 4));
}

// Bytes of whole dumps: two per pixel.
constexpr std::size_t kBytes800x600 = std::size_t{800} * 600 * 2;
constexpr std::size_t kBytes1024x768 = std::size_t{1024} * 768 * 2;

struct DumpCase {
    const char* name;
    VideoFrame frame;
    VideoKind kind;
    long long count;
    long long matches;  // -1: only below 5000 and above 0
    // 0 skips the size check, for a dump that outgrows its frame: 100 runs at 8 per line need 13
    // lines, not the 10 of the frame.
    std::size_t bytes;
};

// GoogleTest finds this by argument lookup and shows the case's name in a failure, instead of the
// struct's raw bytes.
void PrintTo(const DumpCase& c, std::ostream* out) {
    *out << c.name;
}

class VideoDumps : public ::testing::TestWithParam<DumpCase> {};

TEST_P(VideoDumps, CountAsTheApplianceCountsThem) {
    const DumpCase& c = GetParam();
    VideoDump dump = make_video_dump(c.frame, c.kind, c.count);
    ASSERT_TRUE(dump.written);
    EXPECT_EQ(count_runs(dump_pixels(dump.bytes), c.frame.bar_width), dump.matches);
    if (c.matches >= 0) {
        EXPECT_EQ(dump.matches, c.matches);
    } else {
        // A run survives with odds of one half, and counting stops at a line's first damaged run.
        // That gives about 1/2 + 1/4 + ... = 1 match per line, so roughly 600 for 600 lines.
        EXPECT_GT(dump.matches, 0);
        EXPECT_LT(dump.matches, 5000);
    }
    if (c.bytes) {
        EXPECT_EQ(dump.bytes.size(), c.bytes);
    }
}

// 800 pixels at bar width 4: 66 whole runs after the black pixel, per line.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VideoDumps,
    ::testing::Values(
        DumpCase{"bars_800x600", {800, 600, 4}, VideoKind::bars, 0, 66LL * 600, kBytes800x600},
        DumpCase{"bars_1024x768", {1024, 768, 4}, VideoKind::bars, 0, 85LL * 768, kBytes1024x768},
        DumpCase{"bars_width_21", {800, 600, 21}, VideoKind::bars, 0, 12LL * 600, kBytes800x600},
        DumpCase{"bars_width_1", {800, 600, 1}, VideoKind::bars, 0, 266LL * 600, kBytes800x600},
        DumpCase{"count_4999", {800, 600, 4}, VideoKind::count, 4999, 4999, kBytes800x600},
        DumpCase{"count_5000", {800, 600, 4}, VideoKind::count, 5000, 5000, kBytes800x600},
        DumpCase{"count_0", {800, 600, 4}, VideoKind::count, 0, 0, kBytes800x600},
        DumpCase{"count_beyond_the_frame", {100, 10, 4}, VideoKind::count, 100, 100, 0},
        DumpCase{"noisy_800x600", {800, 600, 4}, VideoKind::noisy, 0, -1, kBytes800x600},
        DumpCase{"noisy_1024x768", {1024, 768, 4}, VideoKind::noisy, 0, -1, kBytes1024x768},
        DumpCase{"noisy_width_1", {1024, 768, 1}, VideoKind::noisy, 0, -1, kBytes1024x768},
        DumpCase{"wrong_colours", {800, 600, 4}, VideoKind::wrong_colours, 0, 0, kBytes800x600},
        DumpCase{"none_is_black", {800, 600, 4}, VideoKind::none, 0, 0, kBytes800x600}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VideoDump, WrongColoursKeepTheMarkersButSwapGreenAndRed) {
    // 13 pixels are the black one and exactly two runs of 6, so no run is cut off.
    VideoDump dump = make_video_dump({13, 1, 2}, VideoKind::wrong_colours, 0);
    const std::vector<std::uint16_t> expected = {0x0000, 0x001F, 0x001F, 0x7C00, 0x7C00,
                                                 0x03E0, 0x03E0, 0x001F, 0x001F, 0x7C00,
                                                 0x7C00, 0x03E0, 0x03E0};
    EXPECT_EQ(dump_pixels(dump.bytes), expected);
}

TEST(VideoDump, NoisyIsTheSameEachTime) {
    EXPECT_EQ(make_video_dump({800, 600, 4}, VideoKind::noisy, 0).bytes,
              make_video_dump({800, 600, 4}, VideoKind::noisy, 0).bytes);
}

// An empty dump is still a file to write, while no_dump means no file at all; both report -1
// rather than 0, which would mean a usable dump without runs.
TEST(VideoDump, EmptyAndNoDump) {
    VideoDump empty = make_video_dump({800, 600, 4}, VideoKind::empty, 0);
    EXPECT_TRUE(empty.written);
    EXPECT_TRUE(empty.bytes.empty());
    EXPECT_EQ(empty.matches, -1);
    VideoDump none = make_video_dump({800, 600, 4}, VideoKind::no_dump, 0);
    EXPECT_FALSE(none.written);
    EXPECT_EQ(none.matches, -1);
}

TEST(VideoDump, BarsWithoutWidthAreABlackScreen) {
    // A zero bar width would make the run length zero, so the generator falls back to a black
    // frame: 10 * 2 = 20 pixels.
    VideoDump dump = make_video_dump({10, 2, 0}, VideoKind::bars, 0);
    EXPECT_EQ(dump_pixels(dump.bytes), std::vector<std::uint16_t>(20, 0));
    EXPECT_EQ(dump.matches, 0);
}

}  // namespace
}  // namespace bench
