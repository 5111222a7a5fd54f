/*
 * Writes small real files and checks what bufcat, read_one_line and four step readers leave in the
 * caller's buffer, return and print. Tables of cases feed the parameterised tests; the last table
 * pairs each reader with each line shape, sized from that reader's own capacity. Buffers in the
 * direct tests start as "untouched", so a call that wrote nothing can be told from one that
 * emptied the text. Standard output is captured around the call under test, because a refusal must
 * print one exact message and an accepted line must print nothing. The adapter for host_name works
 * on a global, which it clears before and after use.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include "diagnostics/datetest.h"
#include "diagnostics/misctest.h"
#include "hostlink/pktsend.h"
#include "sequence/text_io.h"

namespace {

// A file with the given content in a fresh folder, removed afterwards.
struct TempFile {
    std::string folder;
    std::string path;

    // Uses EXPECT rather than ASSERT because a fatal assertion contains a return statement that a
    // constructor cannot compile. mkdtemp fills in the X characters in place, so pattern has to be
    // a writable array, not a pointer to a literal.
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
            // Buffered text may reach the file only at this close, so a write error can first show
            // up here.
            EXPECT_EQ(std::fclose(file), 0) << "fclose: " << std::strerror(errno);
        }
    }
    // The file goes first because rmdir removes only an empty folder.
    ~TempFile() {
        std::remove(path.c_str());
        rmdir(folder.c_str());
    }
};

struct BufcatCase {
    const char* name;
    std::string content;
    // Passed as bufSize, while the test's real buffer stays at 64 bytes: a case may claim less
    // than that, but must not claim more.
    int capacity;
    // Counts line feeds too, even the ones cut from the text: "1.2.3\n" gives 6.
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

// LongLineReadInPieces has capacity 4, so fgets takes three characters at a time: "abc", "def",
// then "g". The count reaches 7 while the buffer holds just the last piece. In LineFeedAloneKept
// the second line is a bare line feed, which bufcat does not cut, so the text is "\n" and not
// empty.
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

// Capacity 1 is the boundary: the terminator alone would fill it. bufcat turns these sizes down
// before opening the file, so an existing file gives the same -1 as a missing one.
TEST(Bufcat, CapacityWithoutRoomForACharacterReadsNothing) {
    TempFile file("a\nbb\n");
    for (int capacity : {1, 0, -4}) {
        char buffer[16];
        std::strcpy(buffer, "untouched");
        EXPECT_EQ(bufcat(file.path.c_str(), buffer, capacity), -1) << capacity;
        EXPECT_STREQ(buffer, "untouched") << capacity;
    }
}

// The refusal read_one_line prints for file, count and capacity.
std::string too_long_line(const std::string& file, int count, int capacity) {
    // The room excludes the terminator: capacity 8 is reported as room for 7.
    return file + ": line too long (" + std::to_string(count) + " characters read, room for " +
           std::to_string(capacity - 1) + ")\n";
}

struct ReadLineCase {
    const char* name;
    std::string content;
    int capacity;
    // The character count when the line is accepted, or LINE_TOO_LONG.
    int expected_result;
    std::string expected_text;
};

class ReadOneLineTest : public testing::TestWithParam<ReadLineCase> {};

TEST_P(ReadOneLineTest, RefusesOnlyALineTheBufferCouldNotHold) {
    const ReadLineCase& c = GetParam();
    TempFile file(c.content);
    char buffer[64];
    std::strcpy(buffer, "untouched");
    testing::internal::CaptureStdout();
    const int result = read_one_line(file.path.c_str(), buffer, c.capacity);
    const std::string written = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.expected_result);
    EXPECT_STREQ(buffer, c.expected_text.c_str());
    if (c.expected_result == LINE_TOO_LONG) {
        // The reported count is the whole file's size, not the size of the last piece, since
        // bufcat adds up its reads.
        EXPECT_EQ(written,
                  too_long_line(file.path, static_cast<int>(c.content.size()), c.capacity));
    } else {
        EXPECT_EQ(written, "") << "a line that fitted was said to be too long";
    }
}

// Shown by its name in test output.
void PrintTo(const ReadLineCase& c, std::ostream* out) {
    *out << c.name;
}

// With capacity 8 one read takes 7 characters, so a count of 7 is the largest accepted.
// LineFeedDidNotFit reads "abcdefg" and then "\n", which makes 8 and is refused.
// ShortLinesThatFitTogether also takes two reads, but 2 + 3 = 5 stays below 8, so the last line
// "bb" is returned.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadOneLineTest,
    testing::Values(ReadLineCase{"OneLine", "1.2.3\n", 64, 6, "1.2.3"},
                    ReadLineCase{"EmptyFileLeavesBuffer", "", 64, 0, "untouched"},
                    ReadLineCase{"FillsTheBuffer", "abcdefg", 8, 7, "abcdefg"},
                    ReadLineCase{"FillsTheBufferWithItsLineFeed", "abcdef\n", 8, 7, "abcdef"},
                    ReadLineCase{"OneCharacterTooLong", "abcdefgh", 8, LINE_TOO_LONG, ""},
                    // The line feed alone was read the second time: bufcat kept only it.
                    ReadLineCase{"LineFeedDidNotFit", "abcdefg\n", 8, LINE_TOO_LONG, ""},
                    ReadLineCase{"ReadInManyPieces", "abcdefghijklmnopqrstuvwxyz\n", 4,
                                 LINE_TOO_LONG, ""},
                    ReadLineCase{"ShortLinesThatFitTogether", "a\nbb\n", 8, 5, "bb"},
                    // bufcat's count for these is the same as for one line of 8: refused.
                    ReadLineCase{"ShortLinesTooManyTogether", "abc\ndefg", 8, LINE_TOO_LONG, ""}),
    [](const testing::TestParamInfo<ReadLineCase>& info) { return std::string(info.param.name); });

// A negative count is passed on before the length check, so these failures neither print the
// refusal nor empty the buffer.
TEST(ReadOneLine, MissingFileOrNoRoomIsBufcatsMinusOneAndLeavesBuffer) {
    TempFile file("a\n");
    const struct {
        std::string path;
        int capacity;
    } cases[] = {{"/nonexistent-folder-of-bufcat/file", 16}, {file.path, 1}, {file.path, -4}};
    for (const auto& c : cases) {
        char buffer[16];
        std::strcpy(buffer, "untouched");
        // Only one stdout capture can be active at a time, so each pass must end its own before
        // the next begins.
        testing::internal::CaptureStdout();
        EXPECT_EQ(read_one_line(c.path.c_str(), buffer, c.capacity), -1)
            << c.path << " " << c.capacity;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.path << " " << c.capacity;
        EXPECT_STREQ(buffer, "untouched") << c.path << " " << c.capacity;
    }
}

// The program's readers of its one-line files, each with its own buffer.
struct LineReader {
    const char* name;
    // Size of the reader's buffer including the terminator; the line shapes and the expected
    // message are computed from it.
    int capacity;
    int refused;  // what the reader gives for a line it refuses
    // Reads the file at path as the step reads its file; gives the result and
    // the text the step goes on with.
    std::function<int(const char* path, std::string* text)> read;
};

// Each adapter gives its reader a buffer that starts empty and copies the text out before that
// buffer goes away, so one test body can check all of them. A new reader needs an entry here with
// its own capacity and refusal result.
const LineReader kReaders[] = {
    {"firmware_version", VERSION_TEXT_SIZE, LINE_TOO_LONG,
     [](const char* path, std::string* text) {
         char installed[VERSION_TEXT_SIZE] = "";
         const int result = read_installed_version(path, installed);
         *text = installed;
         return result;
     }},
    {"mac_address", MAC_TEXT_SIZE, LINE_TOO_LONG,
     [](const char* path, std::string* text) {
         char address[MAC_TEXT_SIZE] = "";
         const int result = read_mac_address(path, address);
         *text = address;
         return result;
     }},
    // The address is then not known, as when the file is empty.
    {"own_address", static_cast<int>(sizeof host_name), -1,
     [](const char* path, std::string* text) {
         // Cleared first so that text left by an earlier call cannot pass for this file's address.
         host_name[0] = '\0';
         const int result = read_host_address(path);
         *text = host_name;
         // Cleared again after the copy, so the test address does not stay behind in the global
         // for later tests.
         host_name[0] = '\0';
         return result;
     }},
    {"clock", DATE_TEXT_SIZE, LINE_TOO_LONG,
     [](const char* path, std::string* text) {
         char line[DATE_TEXT_SIZE] = "";
         const int result = read_date_line(path, line);
         *text = line;
         return result;
     }},
};

// The line of a firmware version whose first 63 characters are the wrong
// version and whose last piece is the right one.
const std::string kVersionEndingRight = "9.9.9-WRONG-FIRMWARE" + std::string(43, 'x') + "1.0.0";

struct ReaderLine {
    const char* name;
    // A function rather than a fixed string, because the length at which a line stops fitting
    // differs with the reader's capacity.
    std::function<std::string(int capacity)> content;
    bool fits;
};

// For capacity 64 the shapes hold 63, 63, 64 and 64 characters, line feeds included, so the limit
// is tested from both sides. The last shape has a fixed length: 20 + 43 + 5 = 68 characters and a
// line feed, 69 in all. It counts as not fitting only while each reader's capacity is at most 69.
const ReaderLine kLines[] = {
    {"fills_buffer", [](int capacity) { return std::string(capacity - 1, '7'); }, true},
    {"fills_buffer_with_line_feed",
     [](int capacity) { return std::string(capacity - 2, '7') + "\n"; }, true},
    {"one_character_too_long", [](int capacity) { return std::string(capacity, '7'); }, false},
    {"line_feed_does_not_fit", [](int capacity) { return std::string(capacity - 1, '7') + "\n"; },
     false},
    {"version_of_68_ending_right", [](int) { return kVersionEndingRight + "\n"; }, false},
};

// Shown by their names in test output.
void PrintTo(const LineReader& reader, std::ostream* out) {
    *out << reader.name;
}
// Must stay in the same namespace as its type, since the test library finds PrintTo through the
// argument's type.
void PrintTo(const ReaderLine& line, std::ostream* out) {
    *out << line.name;
}

class ReaderLineTest : public testing::TestWithParam<std::tuple<LineReader, ReaderLine>> {};

TEST_P(ReaderLineTest, StepGoesOnOnlyWithALineThatFitted) {
    const LineReader& reader = std::get<0>(GetParam());
    const ReaderLine& line = std::get<1>(GetParam());
    const std::string content = line.content(reader.capacity);
    TempFile file(content);
    std::string text;
    testing::internal::CaptureStdout();
    const int result = reader.read(file.path.c_str(), &text);
    const std::string written = testing::internal::GetCapturedStdout();
    // Names the reader and sizes in any failure below, as the assertions are shared by all
    // combinations.
    SCOPED_TRACE(std::string(reader.name) + " (room for " + std::to_string(reader.capacity - 1) +
                 "), file of " + std::to_string(content.size()) + " characters");
    if (line.fits) {
        // Without a line feed, find gives npos and substr takes the whole content.
        const std::string whole = content.substr(0, content.find('\n'));
        EXPECT_EQ(text, whole) << "the step goes on with something else than the line";
        EXPECT_GE(result, 0);
        EXPECT_EQ(written, "");
    } else {
        EXPECT_EQ(result, reader.refused);
        // Checking the result alone would not be enough: read through a 64-byte buffer, the
        // version line leaves "1.0.0" as its last piece, which would look like a valid version.
        EXPECT_EQ(text, "") << "the step kept a piece of the line";
        EXPECT_EQ(written,
                  too_long_line(file.path, static_cast<int>(content.size()), reader.capacity));
    }
}

// Combine makes 4 x 5 = 20 tests. Their names, such as clock_fills_buffer, may hold only letters,
// digits and underscores and must be unique, which limits the names used in both tables.
INSTANTIATE_TEST_SUITE_P(Steps, ReaderLineTest,
                         testing::Combine(testing::ValuesIn(kReaders), testing::ValuesIn(kLines)),
                         [](const testing::TestParamInfo<ReaderLineTest::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

// The %s has to come out literally, which shows that the text is not treated as a format string.
TEST(PrintString, WritesTextUnchangedAndReturnsZero) {
    testing::internal::CaptureStdout();
    int result = PrintString("\nAttempting %s\n");
    std::string written = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(written, "\nAttempting %s\n");
}

}  // namespace
