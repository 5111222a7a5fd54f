/*
 * Checks that scanning a dump through a small window gives the same result as holding all of it in
 * memory. Dumps are built as words, turned into bytes and written to a scratch file;
 * scan_dump_stream then reads that file in chunks of many sizes, and whole_dump_analysis works out
 * the expected result from the same bytes. Further tests cover the byte limit, unusable widths and
 * failing reads. The last group goes through validate_video_dump with dumps larger than
 * DUMP_CHUNK_BYTES and compares the console text as well. A dump must be written and closed before
 * it is scanned.
 */
#include "video/dump_scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "system/unique_fd.h"
#include "video/bar_dump_test_support.h"
#include "video/vidtest.h"

namespace {

using namespace bar_dumps;

// Used as the wrong pixel that breaks a run, so it has to differ from the bar colours.
constexpr uint16_t kOther = 0x1234;

// What the analysis found before it read in chunks: the whole dump as words
// in memory, with zeroed words after them, searched and counted at once.
struct WholeDump {
    int word_count = 0;
    int start = 0;
    int matches = 0;
    uint16_t shown[DUMP_WORDS_SHOWN] = {};
};

// The expected side of the comparisons. It calls the same two search functions the scan promises
// to agree with, so it shows differences caused by chunking, not errors inside those functions;
// some tests add a literal count for that reason.
WholeDump whole_dump_analysis(const Bytes& bytes, int width) {
    WholeDump whole;
    // The division drops an odd last byte: 7 bytes give 3 words.
    whole.word_count = static_cast<int>(bytes.size() / 2);
    // The spare words let the loop that fills shown run past the dump. Without a marker, start
    // equals word_count and the loop reads up to word_count + 13; an empty dump reads words 0 to
    // 14. The spare must therefore hold at least DUMP_WORDS_SHOWN words.
    Words words(static_cast<size_t>(whole.word_count) + DUMP_SPARE_BYTES / 2, 0);
    // The low byte comes first, so the bytes 34 12 become the word 0x1234 whatever the byte order
    // of the host.
    for (size_t i = 0; i < static_cast<size_t>(whole.word_count); ++i)
        words[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    whole.start = find_pattern_start(words.data(), 0, whole.word_count);
    // find_pattern_start returns the index of the blue pixel, so one step back is the black one. A
    // start of 0 comes from an empty dump and has no word before it.
    const int first = whole.start > 0 ? whole.start - 1 : 0;
    for (int i = 0; i < DUMP_WORDS_SHOWN; ++i)
        whole.shown[i] = words[first + i];
    whole.matches = count_pattern_matches(words.data(), whole.word_count, width);
    return whole;
}

// Puts a space before each word and pads nothing, which is the form validate_video_dump prints, so
// the text can be appended directly to an expected console line.
std::string shown_text(const uint16_t* shown) {
    std::ostringstream text;
    text << std::hex;
    for (int i = 0; i < DUMP_WORDS_SHOWN; ++i)
        text << " " << shown[i];
    return text.str();
}

// A folder of its own for dump files, removed with what is in it.
struct ScratchFolder {
    std::string dir;
    std::vector<std::string> files;
    ScratchFolder() {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/dumpscan-XXXXXX";
        const char* made = mkdtemp(pattern);
        // An empty dir marks the failure. The constructor cannot use ASSERT, so each test checks
        // dir before writing.
        dir = made != nullptr ? made : "";
    }
    // A copy would delete the folder's files a second time, and possibly while the first object
    // still needs them.
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // The files go first because rmdir only removes an empty folder. A file the test has already
    // removed makes std::remove fail, which is ignored here.
    ~ScratchFolder() {
        for (const std::string& file : files)
            std::remove(file.c_str());
        if (!dir.empty())
            rmdir(dir.c_str());
    }
    // Writes bytes to a file called name here; its path, "" when it failed.
    std::string write(const std::string& name, const Bytes& bytes) {
        const std::string path = dir + "/" + name;
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr)
            return "";
        // Recorded before anything is written, so that a file left incomplete by a failed write is
        // cleaned up too. A name used again is listed again, which does no harm.
        files.push_back(path);
        // An empty vector may have a null data pointer, so fwrite is not called for it.
        const size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), file);
        // fclose stands first in the condition so that it runs even after a short write, and
        // because buffered bytes may fail to reach the disk only at that point.
        return std::fclose(file) == 0 && written == bytes.size() ? path : "";
    }
};

// Scans the file at path in chunks of chunk_bytes and expects what the whole
// dump gave; what says which case it is in a failure.
void expect_same_as_whole_dump(const std::string& path, const Bytes& bytes, int width,
                               size_t chunk_bytes, const std::string& what) {
    // Opened anew for each chunk size, since the scan starts at the descriptor's current position
    // and leaves it moved.
    UniqueFd file(open(path.c_str(), O_RDONLY));
    // A failed ASSERT returns from this helper only; the calling test goes on with its next case.
    ASSERT_TRUE(file.valid()) << "open " << path << ": " << std::strerror(errno);
    DumpScanResult scan;
    // The limit equals the file size, so these scans stop at the limit without needing to meet the
    // end of the file.
    ASSERT_TRUE(scan_dump_stream(file.get(), static_cast<long long>(bytes.size()), chunk_bytes,
                                 width, &scan))
        << what;
    const WholeDump whole = whole_dump_analysis(bytes, width);
    const std::string where = what + ", width " + std::to_string(width) + ", chunks of " +
                              std::to_string(chunk_bytes) + " bytes, " +
                              std::to_string(bytes.size()) + " bytes";
    EXPECT_EQ(scan.read_error, 0) << where;
    EXPECT_EQ(scan.bytes_read, static_cast<long long>(bytes.size())) << where;
    EXPECT_EQ(scan.word_count, whole.word_count) << where;
    EXPECT_EQ(scan.matches, whole.matches) << where;
    EXPECT_EQ(scan.start, whole.start) << where;
    EXPECT_EQ(shown_text(scan.shown), shown_text(whole.shown)) << where;
}

// Chunk sizes that cut the dump at every phase of runs and markers: single
// bytes (every word split), odd sizes, a run's length and one word off it.
std::vector<size_t> chunk_sizes_for(int width) {
    // A run is three bars of width pixels at two bytes each. Width 1 gives 6 bytes, so the
    // smallest size derived from it is 4 and the rule of at least one byte per chunk holds.
    const size_t run_bytes = 6 * static_cast<size_t>(width);
    return {1,
            2,
            3,
            4,
            7,
            run_bytes - 2,
            run_bytes - 1,
            run_bytes,
            run_bytes + 1,
            run_bytes + 2,
            2 * run_bytes + 2,
            64,
            130,
            4096};
}

// Dumps with something to find (or not) at a place of their own; each is
// moved along by filler words so that the chunk boundaries cross it at
// every word.
struct Layout {
    const char* name;
    // A plain function pointer, which lambdas without captures convert to; the words are built
    // anew for each width.
    Words (*words)(int width);
};

const Layout kLayouts[] = {
    {"bars", [](int width) { return bar_line(width, 6); }},
    {"two_lines", [](int width) { return concat(bar_line(width, 3), bar_line(width, 3)); }},
    {"wrong_pixel_in_second_run",
     [](int width) {
         // Word 0 is the black pixel and the second run starts at 1 + 3 * width, so this index is
         // the first pixel of that run's second bar: word 9 for width 2, in a run covering words 7
         // to 12.
         Words words = bar_line(width, 4);
         words[1 + static_cast<size_t>(width) * 4] = R;
         return words;
     }},
    {"wrong_last_pixel_of_third_run",
     [](int width) {
         // The third run ends at word 9 * width, which is 18 for width 2. The run after it is
         // whole but has no marker directly in front of it.
         Words words = bar_line(width, 4);
         words[static_cast<size_t>(width) * 9] = G;
         return words;
     }},
    {"marker_then_no_run", [](int) { return Words{K, B, G, K, B, R, R}; }},
    {"no_marker",
     [](int) {
         Words words;
         for (int i = 0; i < 8; ++i)
             words = concat(words, {B, K, G, R, K, K, G, B, B, R, kOther, K});
         return words;
     }},
    {"run_cut_by_the_end",
     [](int width) {
         // The third run is one word short. run_matches refuses a run that does not fit in the
         // remaining words, so the scan must not count it from a partly filled window either.
         Words words = bar_line(width, 3);
         words.pop_back();
         return words;
     }},
    {"ends_on_black", [](int width) { return concat(bar_line(width, 2), {K}); }},
    {"marker_inside_broken_run",
     [](int width) {
         // The words begin K B K K B. The run tried at word 1 fails, and the next marker, at words
         // 3 and 4, lies within the length of that failed run for the wider bars. A search
         // resuming a whole run further on would miss it.
         return concat({K, B, K}, concat(bar_line(width, 2), {G}));
     }},
    {"markers_back_to_back", [](int) { return Words{K, B, K, B, K, B, K, B}; }},
};

// Width 1 makes runs of 3 words. Width 21 makes runs of 126 bytes, longer than the 64 byte chunk,
// so one run then spans several reads.
constexpr int kWidths[] = {1, 2, 4, 21};

TEST(DumpScan, GivesTheWholeDumpResultWhereverTheChunksEnd) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    int file_number = 0;
    for (const Layout& layout : kLayouts) {
        for (int width : kWidths) {
            const Words placed = layout.words(width);
            // The filler grows by one word at a time to two words more than a run: 0 to 8 words
            // for width 2, whose run is 6 words.
            for (int shift = 0; shift <= 3 * width + 2; ++shift) {
                for (bool odd_byte : {false, true}) {
                    // Green filler cannot form a marker with what follows it, so it moves the
                    // layout without adding anything to find.
                    Bytes bytes =
                        little_endian(concat(Words(static_cast<size_t>(shift), G), placed));
                    if (odd_byte)
                        bytes.push_back(0x00);
                    const std::string path =
                        folder.write("dump-" + std::to_string(file_number++), bytes);
                    ASSERT_FALSE(path.empty()) << "write into " << folder.dir;
                    const std::string what = std::string(layout.name) + " after " +
                                             std::to_string(shift) + " words" +
                                             (odd_byte ? " and an odd byte" : "");
                    for (size_t chunk : chunk_sizes_for(width))
                        expect_same_as_whole_dump(path, bytes, width, chunk, what);
                    // Removed at once so that the folder holds a single dump at a time, although
                    // this loop writes many.
                    std::remove(path.c_str());
                }
            }
        }
    }
}

TEST(DumpScan, GivesTheWholeDumpResultOnLongLinesBrokenAtAnyRun) {
    // Many runs compared at once, then narrowed down to the one that differs.
    ScratchFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    // Both ends of the 200 runs, values around 32, 64 and 128, and values around 85, the number of
    // runs captured_bars puts in a line.
    const int broken_runs[] = {0,  1,  2,  3,  5,  8,   13,  31,  32,  33, 63,
                               64, 65, 84, 85, 86, 100, 127, 128, 129, 199};
    for (int width : kWidths) {
        for (int broken : broken_runs) {
            // The first and the last pixel of the run, where a comparison that is off by one word
            // would go wrong.
            for (int pixel : {0, 3 * width - 1}) {
                Words words = bar_line(width, 200);
                // Run n starts at word 1 + 3 * n * width. For width 4, run 2 and pixel 11 this is
                // word 36, the last of a run covering words 25 to 36.
                words[1 + static_cast<size_t>(broken) * 3 * static_cast<size_t>(width) +
                      static_cast<size_t>(pixel)] = kOther;
                // The second line brings its own marker, so counting has to pick up again after
                // the broken run.
                words = concat(words, bar_line(width, 400));
                const Bytes bytes = little_endian(words);
                const std::string path = folder.write("long", bytes);
                ASSERT_FALSE(path.empty()) << "write into " << folder.dir;
                const std::string what =
                    "run " + std::to_string(broken) + " broken at pixel " + std::to_string(pixel);
                // Even at width 21 the 600 runs and two black pixels take 75604 bytes, so the
                // largest chunk holds the whole dump while the other two split it.
                for (size_t chunk : {size_t{1000}, size_t{4096}, DUMP_CHUNK_BYTES})
                    expect_same_as_whole_dump(path, bytes, width, chunk, what);
                std::remove(path.c_str());
            }
        }
    }
}

// Dumps of bar lines, broken lines, stray pixels and lone markers at random,
// from a fixed seed so that a failure comes back on every run.
Bytes random_dump(std::mt19937* random, int width) {
    std::uniform_int_distribution<int> piece(0, 5);
    std::uniform_int_distribution<int> runs(0, 5);
    const uint16_t pixels[] = {K, B, G, R, kOther};
    std::uniform_int_distribution<int> pixel(0, 4);
    std::uniform_int_distribution<int> pieces(0, 30);
    Words words;
    // No pieces at all is a possible draw, which gives an empty dump or one of a single odd byte.
    for (int n = pieces(*random); n > 0; --n) {
        switch (piece(*random)) {
            case 0:
            case 1:
                words = concat(words, bar_line(width, runs(*random)));
                break;
            case 2: {
                // At least one run, because the position drawn next needs a line that is not
                // empty.
                Words line = bar_line(width, 1 + runs(*random));
                std::uniform_int_distribution<size_t> at(0, line.size() - 1);
                // The drawn pixel may equal the one it replaces, so some of these lines stay
                // whole.
                line[at(*random)] = pixels[pixel(*random)];
                words = concat(words, line);
                break;
            }
            case 3:
                words = concat(words, {K, B});
                break;
            default:
                // Counts down to 0 inclusive, giving one to six stray pixels.
                for (int i = runs(*random); i >= 0; --i)
                    words.push_back(pixels[pixel(*random)]);
        }
    }
    Bytes bytes = little_endian(words);
    // Of the 31 values drawn, 8 are multiples of 4, so about one dump in four ends in an odd byte.
    if (pieces(*random) % 4 == 0)
        bytes.push_back(static_cast<unsigned char>(pixel(*random)));
    return bytes;
}

TEST(DumpScan, GivesTheWholeDumpResultOnRandomDumps) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    std::mt19937 random(20240611);  // NOLINT(cert-msc51-cpp): the same dumps on every run
    // Widths, dumps and chunk sizes all draw from one generator in a fixed order. Adding or
    // removing a draw changes all the dumps after it.
    std::uniform_int_distribution<int> width_of(1, 8);
    std::uniform_int_distribution<size_t> chunk_of(1, 300);
    for (int dump = 0; dump < 400; ++dump) {
        // Every tenth dump uses the widest row allowed; dump 9 is the first.
        const int width = dump % 10 == 9 ? MAX_ROW_WIDTH : width_of(random);
        const Bytes bytes = random_dump(&random, width);
        const std::string path = folder.write("random-" + std::to_string(dump), bytes);
        ASSERT_FALSE(path.empty()) << "write into " << folder.dir;
        const std::string what = "random dump " + std::to_string(dump);
        for (size_t chunk : {chunk_of(random), chunk_of(random), size_t{64}, DUMP_CHUNK_BYTES})
            expect_same_as_whole_dump(path, bytes, width, chunk, what);
        std::remove(path.c_str());
    }
}

TEST(DumpScan, ReadsNoMoreThanTheLimit) {
    // Bars follow the limit; they are not counted, nor shown.
    ScratchFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    // The head ends on black and the tail begins with blue, so reading a single word past the
    // limit would complete a marker that must not be seen.
    const Bytes head = little_endian(concat(bar_line(2, 2), {G, K}));
    Bytes bytes = head;
    const Bytes tail = little_endian(concat({B, B}, bar_line(2, 3)));
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const std::string path = folder.write("limited", bytes);
    ASSERT_FALSE(path.empty());
    // The head is 1 + 12 + 2 words, or 30 bytes. Chunks of 3 end exactly on the limit, while
    // chunks of 8 need their last read cut to 6 bytes.
    for (size_t chunk : {size_t{3}, size_t{8}, DUMP_CHUNK_BYTES}) {
        UniqueFd file(open(path.c_str(), O_RDONLY));
        ASSERT_TRUE(file.valid());
        DumpScanResult scan;
        ASSERT_TRUE(
            scan_dump_stream(file.get(), static_cast<long long>(head.size()), chunk, 2, &scan));
        const WholeDump whole = whole_dump_analysis(head, 2);
        EXPECT_EQ(scan.bytes_read, static_cast<long long>(head.size())) << "chunks of " << chunk;
        EXPECT_EQ(scan.matches, whole.matches) << "chunks of " << chunk;
        // A literal count, so that the test does not pass merely because both analyses agree on a
        // wrong number.
        EXPECT_EQ(whole.matches, 2);
        EXPECT_EQ(shown_text(scan.shown), shown_text(whole.shown)) << "chunks of " << chunk;
    }
}

TEST(DumpScan, WidthOutOfRangeReadsButDoesNotCount) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    const Bytes bytes = little_endian(bar_line(2, 3));
    const std::string path = folder.write("width", bytes);
    ASSERT_FALSE(path.empty());
    for (int width : {0, -1, MAX_ROW_WIDTH + 1}) {
        UniqueFd file(open(path.c_str(), O_RDONLY));
        ASSERT_TRUE(file.valid());
        DumpScanResult scan;
        // The limit lies far beyond the 38 bytes of the file, so here the end of the file stops
        // the reading, after several chunks of 4 bytes.
        ASSERT_TRUE(scan_dump_stream(file.get(), 1 << 20, 4, width, &scan));
        EXPECT_EQ(scan.matches, -1) << "width " << width;
        EXPECT_EQ(scan.bytes_read, static_cast<long long>(bytes.size())) << "width " << width;
    }
}

TEST(DumpScan, AFailedFirstReadAnalysesNothingAndSaysWhy) {
    ScratchFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    // A directory can be opened for reading, but read on it fails with EISDIR, which gives a
    // failure before the first byte.
    UniqueFd directory(open(folder.dir.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(directory.valid());
    DumpScanResult scan;
    // The scan still returns true: a failed read is reported in read_error, and false is kept for
    // a window that cannot be allocated.
    ASSERT_TRUE(scan_dump_stream(directory.get(), 1 << 20, DUMP_CHUNK_BYTES, 2, &scan));
    EXPECT_EQ(scan.read_error, EISDIR);
    EXPECT_EQ(scan.bytes_read, 0);
    // Zero and not -1, because width 2 is in range and there were simply no words to count.
    EXPECT_EQ(scan.matches, 0);
    EXPECT_EQ(scan.start, 0);
    EXPECT_EQ(shown_text(scan.shown), shown_text(WholeDump{}.shown));
}

TEST(DumpScan, AReadFailingPartWayAnalysesWhatWasRead) {
    // This process's own memory as the dump: a page of bars, then a page
    // that is not mapped, where the read fails.
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    const size_t page_bytes = static_cast<size_t>(page);
    void* mapped =
        mmap(nullptr, 2 * page_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED) << "mmap: " << std::strerror(errno);
    unsigned char* pages = static_cast<unsigned char*>(mapped);
    // Mapping two pages and giving back the second leaves a hole directly behind the first one.
    ASSERT_EQ(munmap(pages + page_bytes, page_bytes), 0) << "munmap: " << std::strerror(errno);
    Words words(page_bytes / 2, G);
    const Words bars = bar_line(3, 20);
    // The bars end two words before the hole, so all 20 runs lie in what can be read. With 4096
    // byte pages their 181 words start at word 1865 of 2048.
    std::copy(bars.begin(), bars.end(), words.end() - static_cast<long>(bars.size()) - 2);
    const Bytes bytes = little_endian(words);
    std::memcpy(pages, bytes.data(), page_bytes);

    UniqueFd memory(open("/proc/self/mem", O_RDONLY));
    // An offset in /proc/self/mem is an address in this process, so seeking to the page makes it
    // the start of the dump.
    const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(pages));
    const bool seekable = memory.valid() && lseek(memory.get(), at, SEEK_SET) == at;
    DumpScanResult scan;
    // The limit covers both pages so that it cannot be what stops the scan; four chunks fit in the
    // mapped page before the hole.
    const bool scanned =
        seekable && scan_dump_stream(memory.get(), 2 * static_cast<long long>(page_bytes),
                                     page_bytes / 4, 3, &scan);
    // Unmapped before the skip and the checks, so that each way out from here leaves nothing
    // mapped. The expected values come from bytes, not from the page.
    munmap(pages, page_bytes);
    if (!scanned || scan.bytes_read != static_cast<long long>(page_bytes) || scan.read_error == 0)
        GTEST_SKIP() << "/proc/self/mem does not fail a read at an unmapped page here (read "
                     << scan.bytes_read << " bytes, error " << scan.read_error << ")";
    const WholeDump whole = whole_dump_analysis(bytes, 3);
    EXPECT_EQ(whole.matches, 20);
    EXPECT_EQ(scan.matches, whole.matches);
    EXPECT_EQ(scan.start, whole.start);
    EXPECT_EQ(shown_text(scan.shown), shown_text(whole.shown));
}

// The analysis on dumps bigger than its chunk, each with something placed
// across the first chunk boundary: the same count and the same console text
// as the whole dump in memory gives.
struct BoundaryCase {
    const char* name;
    Words placed;  // put so that word `across` of it is the first of the second chunk
    // With 1, word 0 of placed is the last word of the first chunk and word 1 opens the second.
    int across;
    int tail_bytes;  // after the two chunks' worth of bars: an odd byte or a cut line
};

class AnalysisAcrossChunksTest : public testing::TestWithParam<BoundaryCase> {};

constexpr int kBarWidth = 4;
// More than three runs of 12 words, so at least one run in front of the placed words is broken and
// the count has to look for a marker again.
constexpr int kLeadWords = 40;

// Bar lines of 1024 pixels filling bytes, as a capture of the host's screen.
Words captured_bars(size_t words) {
    Words capture;
    while (capture.size() < words) {
        // 85 runs of 12 words and the black pixel make 1021 words; the three blue ones below bring
        // the line to 1024.
        const Words line = bar_line(kBarWidth, 85);
        capture.insert(capture.end(), line.begin(), line.end());
        capture.insert(capture.end(), 3, B);
    }
    capture.resize(words);
    return capture;
}

TEST_P(AnalysisAcrossChunksTest, CountsAndPrintsAsTheWholeDump) {
    const BoundaryCase& c = GetParam();
    const size_t boundary_word = DUMP_CHUNK_BYTES / 2;
    // Two full chunks and 100 words more, so that a short third chunk follows.
    Words words = captured_bars(2 * boundary_word + 100);
    // Green before the placed words: the search for a marker reaches them.
    const Words placed = concat(Words(kLeadWords, G), c.placed);
    // The green lead goes in front, so word c.across of c.placed lands on word 262144, the first
    // of the second chunk.
    std::copy(placed.begin(), placed.end(),
              words.begin() + static_cast<long>(boundary_word) - c.across - kLeadWords);
    Bytes bytes = little_endian(words);
    bytes.resize(bytes.size() + static_cast<size_t>(c.tail_bytes), 0x00);

    ScratchFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    const std::string path = folder.write("viddump.dat", bytes);
    ASSERT_FALSE(path.empty());
    testing::internal::CaptureStdout();
    const int count = validate_video_dump(path.c_str(), kBarWidth);
    const std::string printed = testing::internal::GetCapturedStdout();

    const WholeDump whole = whole_dump_analysis(bytes, kBarWidth);
    std::ostringstream expected;
    // std::hex comes after the file size, which is printed in decimal, and stays in force for the
    // start offset.
    expected << "\nfilesize=" << bytes.size() << "\npattern start offset " << std::hex
             << whole.start << shown_text(whole.shown);
    EXPECT_EQ(count, whole.matches);
    EXPECT_EQ(printed, expected.str());
    struct stat status;
    // validate_video_dump deletes the dump it has read, so stat has to fail here.
    EXPECT_NE(stat(path.c_str(), &status), 0) << path << " was not removed";
}

// GoogleTest finds this through the type's namespace and uses it to show a parameter by name
// instead of as raw bytes.
void PrintTo(const BoundaryCase& c, std::ostream* out) {
    *out << c.name;
}

Words with_pixel(Words words, size_t at, uint16_t pixel) {
    words[at] = pixel;
    return words;
}

// In bar_line(4, 3) word 0 is black and the runs cover words 1 to 12, 13 to 24 and 25 to 36.
// Across 2 thus leaves one word of the first run in the first chunk, and across 12 leaves all but
// its last. Word 20 is in the second run: across 20 makes it open the second chunk, across 21
// makes it close the first. Blue followed by black, in the last case, is not a marker.
INSTANTIATE_TEST_SUITE_P(
    Placed, AnalysisAcrossChunksTest,
    testing::Values(BoundaryCase{"black_last_blue_first", bar_line(kBarWidth, 3), 1, 0},
                    BoundaryCase{"line_starts_the_chunk", bar_line(kBarWidth, 3), 0, 0},
                    BoundaryCase{"run_split_after_first_word", bar_line(kBarWidth, 3), 2, 0},
                    BoundaryCase{"run_split_in_the_middle", bar_line(kBarWidth, 3), 7, 0},
                    BoundaryCase{"run_split_before_last_word", bar_line(kBarWidth, 3), 12, 0},
                    BoundaryCase{"wrong_pixel_first_of_chunk",
                                 with_pixel(bar_line(kBarWidth, 3), 20, kOther), 20, 0},
                    BoundaryCase{"wrong_pixel_last_of_chunk",
                                 with_pixel(bar_line(kBarWidth, 3), 20, kOther), 21, 0},
                    BoundaryCase{"black_last_of_chunk_then_green", {G, K, G, G}, 2, 1},
                    BoundaryCase{"odd_byte_at_the_end", bar_line(kBarWidth, 2), 5, 1},
                    BoundaryCase{"blue_last_black_first", {G, B, K, G}, 2, 0}),
    [](const testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.name); });

TEST(AnalysisAcrossChunks, DumpWithoutAnyMarker) {
    // No black pixel at all: the start is the word count, the words shown
    // from the last one on are the last word and zeros.
    const size_t words = DUMP_CHUNK_BYTES + 17;
    // This many words take twice as many bytes: two full chunks and 34 bytes. The search has to
    // carry on through all of them and end at 80011 in hex.
    Words dump(words, G);
    // Blue differs from the filler, so the 1f in the expected text shows that the very last word
    // was kept.
    dump.back() = B;
    const Bytes bytes = little_endian(dump);
    ScratchFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    const std::string path = folder.write("viddump.dat", bytes);
    ASSERT_FALSE(path.empty());
    testing::internal::CaptureStdout();
    const int count = validate_video_dump(path.c_str(), kBarWidth);
    const std::string printed = testing::internal::GetCapturedStdout();
    std::ostringstream expected;
    expected << "\nfilesize=" << bytes.size() << "\npattern start offset " << std::hex << words
             << " 1f 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    EXPECT_EQ(count, 0);
    EXPECT_EQ(printed, expected.str());
}

}  // namespace
