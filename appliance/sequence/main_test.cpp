/*
 * Checks bufcat against real temporary files and PrintString against captured output. Each bufcat
 * test first puts "untouched" in the buffer, so it can tell a buffer left alone from one that was
 * written.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "sequence/text_io.h"

namespace {

// A file with the given content in a fresh folder, removed afterwards.
struct TempFile {
    std::string folder;
    std::string path;

    // mkdtemp replaces the X characters in place, so the pattern must be a writable array, not a
    // string literal.
    explicit TempFile(const std::string& content) {
        char pattern[] = "/tmp/bufcat-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr) << "mkdtemp: " << std::strerror(errno);
        folder = made != nullptr ? made : "/tmp";
        path = folder + "/file";
        std::FILE* file = std::fopen(path.c_str(), "w");
        EXPECT_NE(file, nullptr) << "fopen: " << std::strerror(errno);
        if (file != nullptr) {
            EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), file), content.size())
                << "fwrite: " << std::strerror(errno);
            // Buffered data may reach the file only at fclose, so a failed write can show up here
            // first.
            EXPECT_EQ(std::fclose(file), 0) << "fclose: " << std::strerror(errno);
        }
    }
    // The file goes first, since rmdir removes only an empty folder.
    ~TempFile() {
        std::remove(path.c_str());
        rmdir(folder.c_str());
    }
};

struct BufcatCase {
    const char* name;
    std::string content;
    int capacity;
    int expected_count;
    std::string expected_text;
};

class BufcatTest : public testing::TestWithParam<BufcatCase> {};

TEST_P(BufcatTest, LeavesLastLineAndCountsCharacters) {
    const BufcatCase& c = GetParam();
    TempFile file(c.content);
    char buffer[64];
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(bufcat(file.path.c_str(), buffer, c.capacity), c.expected_count);
    EXPECT_STREQ(buffer, c.expected_text.c_str());
}

// Shown by its name in test output.
void PrintTo(const BufcatCase& c, std::ostream* out) {
    *out << c.name;
}

// The count includes line feeds, even those cut from the text: "1.2.3\n" counts 6 but leaves 5
// characters. With capacity 4, fgets takes 3 characters at a time, so "abcdefg" is read as "abc",
// "def" and "g".
INSTANTIATE_TEST_SUITE_P(
    Files, BufcatTest,
    testing::Values(BufcatCase{"ThreeLines", "a\nbb\nccc\n", 64, 9, "ccc"},
                    BufcatCase{"NoFinalLineFeed", "a\nbb\nccc", 64, 8, "ccc"},
                    BufcatCase{"OneLine", "1.2.3\n", 64, 6, "1.2.3"},
                    BufcatCase{"EmptyFileLeavesBuffer", "", 64, 0, "untouched"},
                    BufcatCase{"LineFeedAloneKept", "x\n\n", 64, 3, "\n"},
                    BufcatCase{"TrailingBlankKept", "1.2.3 \n", 64, 7, "1.2.3 "},
                    BufcatCase{"LongLineReadInPieces", "abcdefg", 4, 7, "g"}),
    [](const testing::TestParamInfo<BufcatCase>& info) { return std::string(info.param.name); });

TEST(Bufcat, MissingFileReturnsMinusOneAndLeavesBuffer) {
    char buffer[16];
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(bufcat("/nonexistent-folder-of-bufcat/file", buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "untouched");
}

// The file exists and has content, so -1 can come only from the capacity. The printed capacity
// tells which round failed.
TEST(Bufcat, CapacityWithoutRoomForACharacterReadsNothing) {
    TempFile file("a\nbb\n");
    for (int capacity : {1, 0, -4}) {
        char buffer[16];
        std::strcpy(buffer, "untouched");
        EXPECT_EQ(bufcat(file.path.c_str(), buffer, capacity), -1) << capacity;
        EXPECT_STREQ(buffer, "untouched") << capacity;
    }
}

// The "%s" must come out literally, which shows that the text is not used as a format.
TEST(PrintString, WritesTextUnchangedAndReturnsZero) {
    testing::internal::CaptureStdout();
    int result = PrintString("\nAttempting %s\n");
    std::string written = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(written, "\nAttempting %s\n");
}

}  // namespace
