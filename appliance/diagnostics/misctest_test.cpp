/*
 * Checks the parts of the appliance tests that work on plain memory: version and MAC address
 * texts, the flash buffer's pattern, the two memory passes and the gathering of serial lines. Most
 * checks are tables, where a case struct feeds a parameterised test, PrintTo describes the case
 * when it fails and a small lambda names it. The tests share no state, since each builds its own
 * buffer, block or line. Nothing here opens a device or talks to the host.
 */
#include "diagnostics/misctest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "test_names.h"

namespace {

struct VersionCase {
    const char* expected;
    const char* installed;
    bool match;
};

class VersionCompareTest : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionCompareTest, ComparesExactly) {
    EXPECT_EQ(versions_match(GetParam().expected, GetParam().installed), GetParam().match);
}

using testkit::readable_name;

// GoogleTest finds PrintTo through the namespace of its argument, so it must stay beside
// VersionCase; without it a failure would show the struct's raw bytes.
void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << "expected \"" << c.expected << "\", installed \"" << c.installed << "\""
         << (c.match ? " (match)" : " (no match)");
}

// The trailing blank and the empty text are tried on both sides, so a comparison limited to the
// length of either text would fail here.
INSTANTIATE_TEST_SUITE_P(Versions, VersionCompareTest,
                         testing::Values(VersionCase{"1.2.3", "1.2.3", true},
                                         VersionCase{"1.2.3", "1.2.4", false},
                                         VersionCase{"1.2.3", "1.2.3 ", false},  // blanks count
                                         VersionCase{"1.2.3 ", "1.2.3", false},
                                         VersionCase{"V1.0", "v1.0", false},
                                         VersionCase{"", "", true}, VersionCase{"", "1.0.0", false},
                                         VersionCase{"1.0.0", "", false}),
                         [](const testing::TestParamInfo<VersionCase>& info) {
                             // GoogleTest needs unique test names, and the expected text alone
                             // would repeat: "1.2.3" stands in three cases.
                             return readable_name(info.param.expected) + "_against_" +
                                    readable_name(info.param.installed);
                         });

struct MacCase {
    const char* text;
    bool valid;
};

class MacAddressTest : public testing::TestWithParam<MacCase> {};

TEST_P(MacAddressTest, AcceptsSixHexadecimalPairsJoinedByColons) {
    EXPECT_EQ(is_mac_address(GetParam().text), GetParam().valid)
        << "text: \"" << GetParam().text << "\"";
}

void PrintTo(const MacCase& c, std::ostream* out) {
    *out << "\"" << c.text << "\"" << (c.valid ? " (valid)" : " (invalid)");
}

// Three of the invalid texts, the one with dashes, the one ending in "5g" and "0:11:22:33:44:555",
// have the proper 17 characters, so a length check alone cannot pass this table. The blanks show
// that nothing is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Texts, MacAddressTest,
    testing::Values(MacCase{"00:11:22:33:44:55", true}, MacCase{"0a:1B:c2:D3:e4:F5", true},
                    MacCase{"ff:ff:ff:ff:ff:ff", true}, MacCase{"", false},
                    MacCase{"00:11:22:33:44", false}, MacCase{"00:11:22:33:44:55:66", false},
                    MacCase{"00:11:22:33:44:5", false}, MacCase{"00-11-22-33-44-55", false},
                    MacCase{"0:11:22:33:44:555", false}, MacCase{"00:11:22:33:44:5g", false},
                    MacCase{"00:11:22:33:44:55 ", false}, MacCase{" 00:11:22:33:44:55", false},
                    MacCase{"-m 00:11:22:33:4", false}, MacCase{"00:11:22:33:44;5", false}),
    // "00:11:..." and "00-11-..." read alike as names: the verdict tells them apart.
    [](const testing::TestParamInfo<MacCase>& info) {
        return (info.param.valid ? "valid_" : "invalid_") + readable_name(info.param.text);
    });

// The placeholder is itself well formed, so is_mac_address cannot tell an unprogrammed unit from a
// programmed one; that takes a comparison with this exact text.
TEST(Placeholder, IsTheUnprogrammedUnitsAddress) {
    EXPECT_STREQ(PLACEHOLDER_MAC_ADDRESS, "00:11:22:33:44:55");
    EXPECT_TRUE(is_mac_address(PLACEHOLDER_MAC_ADDRESS));
}

}  // namespace

namespace {

TEST(FlashBuffer, FirstThirtyTwoBytesAreThePatternLittleEndian) {
    unsigned char buf[FLASH_BLOCK_SIZE];
    // 0xCC occurs nowhere in the expected bytes, so a byte that fill_flash_buffer leaves unwritten
    // shows up as a mismatch.
    std::memset(buf, 0xCC, sizeof buf);
    fill_flash_buffer(buf);
    // The fifth to seventh words reveal the byte order: 0x8000FFFF must be stored as FF FF 00 80.
    // The other words read the same in either order.
    const unsigned char expected[32] = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0x0A, 0x0A, 0x0A, 0x0A, 0xA0, 0xA0, 0xA0, 0xA0,
                                        0xFF, 0xFF, 0x00, 0x80, 0x08, 0x00, 0xFF, 0xFF,
                                        0xF0, 0xF0, 0x0F, 0x0F, 0x55, 0x55, 0x55, 0x55};
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(buf[i], expected[i]) << "byte " << i;
}

TEST(FlashBuffer, RepeatsTheTableThirtyTwoTimes) {
    unsigned char buf[FLASH_BLOCK_SIZE];
    fill_flash_buffer(buf);
    // Starts at 1 because block 0 is the reference. The last comparison covers bytes 992 to 1023,
    // the end of the 1024-byte buffer.
    for (std::size_t repeat = 1; repeat < 32; ++repeat)
        EXPECT_EQ(std::memcmp(buf, buf + 32 * repeat, 32), 0) << "repeat " << repeat;
}

struct PatternWordCase {
    size_t index;
    uint32_t word;
};

class MemoryPatternTest : public testing::TestWithParam<PatternWordCase> {};

TEST_P(MemoryPatternTest, WordIsTheComplementOfItsIndex) {
    EXPECT_EQ(memory_pattern_word(GetParam().index), GetParam().word);
}

void PrintTo(const PatternWordCase& c, std::ostream* out) {
    *out << "word " << c.index << " = 0x" << std::hex << c.word << std::dec;
}

// Index 0 is the exception, as its complement would be 0xFFFFFFFF. For the last word, index
// 0x1FFFFF gives 0xFFE00000.
INSTANTIATE_TEST_SUITE_P(Words, MemoryPatternTest,
                         testing::Values(PatternWordCase{0, 0x00000000u},
                                         PatternWordCase{1, 0xFFFFFFFEu},
                                         PatternWordCase{2, 0xFFFFFFFDu},
                                         PatternWordCase{1000, 0xFFFFFC17u},
                                         PatternWordCase{MEMORY_WORDS - 1, 0xFFE00000u}),
                         [](const testing::TestParamInfo<PatternWordCase>& info) {
                             return "word_" + std::to_string(info.param.index);
                         });

TEST(MemoryPass, EveryWordWrittenReadsBack) {
    // The block starts with a value that differs from the pattern words checked below, so those
    // checks prove that the pass wrote them.
    std::vector<uint32_t> block(MEMORY_WORDS, 0xDEADBEEF);
    EXPECT_EQ(memory_pass(block.data(), block.size(), nullptr), -1);
    EXPECT_EQ(block[1], 0xFFFFFFFEu);
    EXPECT_EQ(block[2], 0xFFFFFFFDu);
    EXPECT_EQ(block.back(), 0xFFE00000u);
}

// The damage is a plain function pointer, so the lambdas in the table cannot capture anything.
// first_bad is -1 when no word should differ.
struct DamageCase {
    const char* name;
    BetweenMemoryPasses damage;
    long first_bad;
};

class MemoryDamageTest : public testing::TestWithParam<DamageCase> {};

TEST_P(MemoryDamageTest, FirstDamagedWordIsFound) {
    std::vector<uint32_t> block(MEMORY_WORDS);
    long bad = memory_pass(block.data(), block.size(), GetParam().damage);
    EXPECT_EQ(bad, GetParam().first_bad);
}

// Shown by its name in test output.
void PrintTo(const DamageCase& c, std::ostream* out) {
    *out << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Damages, MemoryDamageTest,
    testing::Values(DamageCase{"word_1000", [](uint32_t* w, size_t) { w[1000] ^= 0x10u; }, 1000},
                    DamageCase{"word_0", [](uint32_t* w, size_t) { w[0] = 1; }, 0},
                    DamageCase{"last_word", [](uint32_t* w, size_t n) { w[n - 1] = 0; },
                               static_cast<long>(MEMORY_WORDS - 1)},
                    DamageCase{"two_words_first_counts",
                               [](uint32_t* w, size_t) {
                                   // The higher index is damaged first, so the result must be the
                                   // lowest index and not the earliest damage.
                                   w[5000] = 0;
                                   w[1000] = 0;
                               },
                               1000},
                    DamageCase{"word_in_a_later_chunk",
                               [](uint32_t* w, size_t) { w[1500000] += 1; }, 1500000},
                    DamageCase{"untouched", [](uint32_t*, size_t) {}, -1}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

TEST(MemoryPass, BlockOfAnyLengthIsCheckedToItsLastWord) {
    // With length 1 the damaged word is both the first and the last; 2048 and 2049 lie on either
    // side of a power of two.
    for (size_t count : {size_t{1}, size_t{3000}, size_t{2048}, size_t{2049}}) {
        std::vector<uint32_t> block(count);
        EXPECT_EQ(memory_pass(block.data(), count, nullptr), -1) << count;
        // The second pass writes the pattern again before the damage. Flipping one bit makes the
        // last word differ whatever its value is.
        EXPECT_EQ(memory_pass(block.data(), count, [](uint32_t* w, size_t n) { w[n - 1] ^= 4u; }),
                  static_cast<long>(count - 1))
            << count;
    }
}

TEST(MemoryPass, DamagedWord1000IsAtByteOffset4000) {
    std::vector<uint32_t> block(MEMORY_WORDS);
    long bad =
        memory_pass(block.data(), block.size(), [](uint32_t* w, size_t) { w[1000] = 0x12345678u; });
    ASSERT_EQ(bad, 1000);
    // A word takes four bytes, so index 1000 becomes byte offset 4000.
    EXPECT_EQ(4 * bad, 4000);
}

// Feeds text to a fresh line gatherer in pieces of at most piece bytes.
bool feed_in_pieces(const std::string& text, size_t piece) {
    SerialLine line;
    for (size_t at = 0; at < text.size(); at += piece) {
        size_t used = 0;
        // The last piece may be shorter: 18 bytes in pieces of 5 go in as 5, 5, 5 and 3.
        size_t count = std::min(piece, text.size() - at);
        if (serial_line_feed(line, text.data() + at, count, &used))
            return true;
    }
    return false;
}

// The input is a std::string because some cases hold zero bytes, which would end a C string early;
// those cases pass their length explicitly.
struct SerialCase {
    const char* name;
    std::string input;
    bool match;
};

class SerialLineTest : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialLineTest, MatchesOnlyTheExactLine) {
    // The verdict must not depend on how the input is split: byte by byte, in the middle of the
    // line, the line with its zero byte, or everything at once.
    for (size_t piece : {size_t{1}, size_t{5}, size_t{18}, size_t{4096}})
        EXPECT_EQ(feed_in_pieces(GetParam().input, piece), GetParam().match)
            << "pieces of " << piece;
}

// Shown by its name in test output.
void PrintTo(const SerialCase& c, std::ostream* out) {
    *out << c.name;
}

// The 200 letters exceed the limit of 127 characters, so they count as one line of 127 and a
// second of 73 ended by the line feed; the right line after them must still match. A line has to
// match as a whole, so one extra character in front spoils it.
INSTANTIATE_TEST_SUITE_P(
    Lines, SerialLineTest,
    testing::Values(SerialCase{"the_line", "This is a string\n", true},
                    SerialCase{"the_line_and_its_zero", std::string("This is a string\n\0", 18),
                               true},
                    // After the first write every line starts with the previous zero byte.
                    SerialCase{"second_line_starts_with_zero",
                               std::string("\0This is a string\n\0This is a string\n", 36), false},
                    SerialCase{"no_line_feed", "This is a string", false},
                    SerialCase{"other_text", "This is a strinG\n", false},
                    SerialCase{"garbage_then_line", "xx\nThis is a string\n", true},
                    SerialCase{"prefix_on_same_line", "xThis is a string\n", false},
                    SerialCase{"long_line_split_then_line",
                               std::string(200, 'a') + "\nThis is a string\n", true}),
    [](const testing::TestParamInfo<SerialCase>& info) { return std::string(info.param.name); });

TEST(SerialLine, ReportsTheBytesTakenUpToTheMatch) {
    SerialLine line;
    // The 22 bytes are the 17 of the line with its line feed, one zero byte and the four of
    // "rest".
    std::string input = std::string("This is a string\n\0rest", 22);
    size_t used = 0;
    ASSERT_TRUE(serial_line_feed(line, input.data(), input.size(), &used));
    // The count includes the line feed but not the zero byte behind it, which is left for the
    // caller along with "rest".
    EXPECT_EQ(used, 17u);
}

}  // namespace
