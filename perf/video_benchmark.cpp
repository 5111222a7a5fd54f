// Times the video dump analysis against reading the same dump into memory and
// against a plain scan of it, with the dump in the page cache. The dump is a
// capture of correct colour bars written to a private folder, so the analysis
// does all its work and passes; the machine's own "/tmp/viddump.dat" is never
// touched.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common_figures.h"
#include "system/command.h"
#include "system/unique_fd.h"
#include "video/vidtest.h"

namespace {

// The capture: lines of kLineWidth pixels, bars of kBarWidth (the bench
// monitor's default screen).
constexpr int kLineWidth = 1024;
constexpr int kBarWidth = 4;
constexpr int kDefaultMib = 64;
constexpr int kMaxMib = 1024;
constexpr int kDefaultRepetitions = 7;
constexpr int kMaxRepetitions = 100;
constexpr size_t kBytesPerMib = size_t{1024} * 1024;

struct Options {
    int mib = kDefaultMib;
    int repetitions = kDefaultRepetitions;
};

// Reads a whole number in low..high from text; false when it is not one.
bool parse_number(const char* text, int low, int high, int* value) {
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high)
        return false;
    *value = static_cast<int>(parsed);
    return true;
}

bool parse_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        if (name == "--mib" && parse_number(value, 1, kMaxMib, &options->mib))
            continue;
        if (name == "--repetitions" &&
            parse_number(value, 1, kMaxRepetitions, &options->repetitions))
            continue;
        return false;
    }
    return true;
}

using figures::now_ms;
using figures::Spread;
using figures::spread_of;

// A private folder, emptied and removed when the owner goes.
struct TempFolder {
    std::string path;

    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                              "/video-benchmark.XXXXXX";
        std::vector<char> text(pattern.begin(), pattern.end());
        text.push_back('\0');
        if (mkdtemp(text.data()) != nullptr)
            path = text.data();
        else
            std::fprintf(stderr, "mkdtemp %s: %s\n", pattern.c_str(), std::strerror(errno));
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        if (path.empty())
            return;
        if (DIR* folder = opendir(path.c_str())) {
            while (const struct dirent* entry = readdir(folder)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..")
                    unlink((path + "/" + name).c_str());
            }
            closedir(folder);
        }
        if (rmdir(path.c_str()) != 0)
            std::fprintf(stderr, "rmdir %s: %s\n", path.c_str(), std::strerror(errno));
    }
};

// Standard output sent to "/dev/null" while the owner lives: the analysis
// prints its findings, which would drown the figures.
struct SilencedStdout {
    UniqueFd saved;

    SilencedStdout() {
        std::fflush(stdout);
        saved.reset(dup(STDOUT_FILENO));
        UniqueFd null_device(open("/dev/null", O_WRONLY));
        if (!saved.valid() || !null_device.valid() || dup2(null_device.get(), STDOUT_FILENO) < 0)
            std::fprintf(stderr, "dup2 /dev/null: %s\n", std::strerror(errno));
    }
    SilencedStdout(const SilencedStdout&) = delete;
    SilencedStdout& operator=(const SilencedStdout&) = delete;
    ~SilencedStdout() {
        std::fflush(stdout);
        if (saved.valid() && dup2(saved.get(), STDOUT_FILENO) < 0)
            std::fprintf(stderr, "dup2 standard output: %s\n", std::strerror(errno));
    }
};

// The pixels of the capture and what the analysis and the scan must find.
struct BarDump {
    std::vector<uint16_t> words;
    long long expected_matches = 0;
    long long blue_words = 0;
};

// Each line a black pixel, then blue, green and red runs of kBarWidth along
// the line, the last run cut off at the line's end. From each line's marker
// the analysis counts the line's whole runs.
BarDump make_bar_dump(size_t bytes) {
    BarDump dump;
    const size_t lines = bytes / 2 / kLineWidth;
    const int run = 3 * kBarWidth;
    dump.words.reserve(lines * kLineWidth);
    for (size_t line = 0; line < lines; ++line) {
        dump.words.push_back(PIXEL_BLACK);
        for (int x = 1; x < kLineWidth; ++x) {
            const uint16_t pixel = color[((x - 1) % run) / kBarWidth];
            dump.words.push_back(pixel);
            if (pixel == PIXEL_BLUE)
                ++dump.blue_words;
        }
    }
    dump.expected_matches = static_cast<long long>(lines) * ((kLineWidth - 1) / run);
    return dump;
}

bool write_all(int fd, const unsigned char* data, size_t count) {
    while (count > 0) {
        ssize_t written = write(fd, data, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        count -= static_cast<size_t>(written);
    }
    return true;
}

// Writes the words little-endian to path and waits until they are on disk, so
// that no write-back runs while the reads are timed.
bool write_dump(const std::string& path, const std::vector<uint16_t>& words) {
    std::vector<unsigned char> bytes(words.size() * 2);
    for (size_t i = 0; i < words.size(); ++i) {
        bytes[2 * i] = static_cast<unsigned char>(words[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<unsigned char>(words[i] >> 8);
    }
    UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!file.valid()) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (!write_all(file.get(), bytes.data(), bytes.size())) {
        std::fprintf(stderr, "write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    if (fsync(file.get()) != 0) {
        std::fprintf(stderr, "fsync %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Reads the file at path into buffer (capacity bytes). Returns the bytes read,
// or -1 when it cannot be opened or read.
long long read_file(const std::string& path, unsigned char* buffer, size_t capacity) {
    UniqueFd file(open(path.c_str(), O_RDONLY));
    if (!file.valid()) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    size_t total = 0;
    while (total < capacity) {
        ssize_t got = read(file.get(), buffer + total, capacity - total);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::fprintf(stderr, "read %s: %s\n", path.c_str(), std::strerror(errno));
            return -1;
        }
        if (got == 0)
            break;
        total += static_cast<size_t>(got);
    }
    return static_cast<long long>(total);
}

// The plain scan: every 16-bit word of the dump, loaded as the processor
// stores it, compared with blue as the dump stores it. Whole chunks of a fixed
// length with a 16-bit tally, so the compiler can run the loop on vector
// registers; the rest one word at a time.
constexpr size_t kScanChunkWords = 1024;

long long count_blue_words(const unsigned char* bytes, size_t count) {
    const unsigned char blue_bytes[2] = {PIXEL_BLUE & 0xFF, PIXEL_BLUE >> 8};
    uint16_t blue_stored;
    std::memcpy(&blue_stored, blue_bytes, sizeof blue_stored);
    const size_t words = count / 2;
    const size_t whole = words - words % kScanChunkWords;
    long long blue = 0;
    for (size_t base = 0; base < whole; base += kScanChunkWords) {
        const unsigned char* chunk = bytes + 2 * base;
        uint16_t tally = 0;
        for (uint32_t j = 0; j < kScanChunkWords; ++j) {
            uint16_t word;
            std::memcpy(&word, chunk + size_t{2} * j, sizeof word);
            tally = static_cast<uint16_t>(tally + (word == blue_stored ? 1 : 0));
        }
        blue += tally;
    }
    for (size_t i = whole; i < words; ++i) {
        uint16_t word;
        std::memcpy(&word, bytes + 2 * i, sizeof word);
        blue += word == blue_stored ? 1 : 0;
    }
    return blue;
}

// The calls differ in the type of mincore's vector (unsigned char on Linux,
// char on the BSDs); the type is taken from the declaration.
template <typename Cell>
int call_mincore(int (*query)(void*, size_t, Cell*), void* address, size_t length,
                 std::vector<unsigned char>* cells) {
    return query(address, length, reinterpret_cast<Cell*>(cells->data()));
}

// How many of the file's pages are in the page cache, and how many it has;
// -1 resident when it cannot be told.
struct Residence {
    long long resident = -1;
    long long pages = 0;
};

Residence page_cache_residence(const std::string& path, size_t length) {
    Residence residence;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0 || length == 0)
        return residence;
    residence.pages = static_cast<long long>((length + page_size - 1) / page_size);
    UniqueFd file(open(path.c_str(), O_RDONLY));
    if (!file.valid()) {
        std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(errno));
        return residence;
    }
    void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "mmap %s: %s\n", path.c_str(), std::strerror(errno));
        return residence;
    }
    std::vector<unsigned char> cells(static_cast<size_t>(residence.pages));
    if (call_mincore(&mincore, mapped, length, &cells) == 0)
        residence.resident = std::count_if(cells.begin(), cells.end(),
                                           [](unsigned char cell) { return (cell & 1) != 0; });
    else
        std::fprintf(stderr, "mincore %s: %s\n", path.c_str(), std::strerror(errno));
    if (munmap(mapped, length) != 0)
        std::fprintf(stderr, "munmap %s: %s\n", path.c_str(), std::strerror(errno));
    return residence;
}

// A second name for the dump: the analysis removes the name it is given, the
// dump's data stays (and stays in the page cache) under its first name.
bool link_dump(const std::string& dump, const std::string& name) {
    if (link(dump.c_str(), name.c_str()) != 0) {
        std::fprintf(stderr, "link %s %s: %s\n", dump.c_str(), name.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0;
}

double mb_per_s(size_t bytes, double ms) {
    return ms > 0 ? static_cast<double>(bytes) / 1e6 / (ms / 1e3) : 0;
}

void print_row(const char* what, const Spread& spread, size_t bytes) {
    std::printf("  %-52s %9.3f ms (%.3f-%.3f) %9.0f MB/s\n", what, spread.median, spread.low,
                spread.high, mb_per_s(bytes, spread.median));
}

void print_removal_row(const char* what, const Spread& spread) {
    std::printf("  %-52s %9.3f ms (%.3f-%.3f)\n", what, spread.median, spread.low, spread.high);
}

// A block of size bytes, zeroed so that every page of it is touched; null when
// there is no room.
std::unique_ptr<unsigned char[]> touched_block(size_t size) {
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]);
    if (!block)
        std::fprintf(stderr, "new: no room for a %zu-byte block\n", size);
    else
        std::memset(block.get(), 0, size);
    return block;
}

// The reads: (a) into a buffer touched beforehand, the baseline I/O; (b) the
// same read and the plain scan; and a read into a fresh zeroed block each
// time, as the analysis allocates its own.
struct ReadFigures {
    Spread read;
    Spread scan;
    Spread fresh_read;
    bool correct = true;
    long long blue_words = 0;  // found by the first scan
    bool same_blue = true;     // every scan found the expected blue words
};

ReadFigures time_reads(const std::string& dump_path, size_t size, int repetitions,
                       long long expected_blue) {
    ReadFigures figures;
    std::unique_ptr<unsigned char[]> buffer = touched_block(size);
    if (!buffer) {
        figures.correct = false;
        return figures;
    }
    const long long whole = static_cast<long long>(size);
    std::vector<double> reads, scans, fresh_reads;
    for (int i = 0; i < repetitions; ++i) {
        double start = now_ms();
        long long got = read_file(dump_path, buffer.get(), size);
        reads.push_back(now_ms() - start);
        figures.correct = figures.correct && got == whole;
    }
    for (int i = 0; i < repetitions; ++i) {
        double start = now_ms();
        long long got = read_file(dump_path, buffer.get(), size);
        long long blue = count_blue_words(buffer.get(), got > 0 ? static_cast<size_t>(got) : 0);
        scans.push_back(now_ms() - start);
        if (i == 0)
            figures.blue_words = blue;
        figures.same_blue = figures.same_blue && blue == expected_blue;
    }
    buffer.reset();
    for (int i = 0; i < repetitions; ++i) {
        double start = now_ms();
        std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[size]());
        long long got = block ? read_file(dump_path, block.get(), size) : -1;
        fresh_reads.push_back(now_ms() - start);
        figures.correct = figures.correct && got == whole;
    }
    figures.read = spread_of(reads);
    figures.scan = spread_of(scans);
    figures.fresh_read = spread_of(fresh_reads);
    return figures;
}

// (c) The analysis, each time on a fresh name of the dump (it deletes the
// name), with nothing else of size held by this process.
struct AnalysisFigures {
    Spread analysis;
    std::vector<int> matches;
    bool correct = true;  // every name made and deleted
};

AnalysisFigures time_analysis(const TempFolder& folder, const std::string& dump_path,
                              int repetitions) {
    AnalysisFigures figures;
    std::vector<double> times;
    SilencedStdout silenced;
    for (int i = 0; i < repetitions; ++i) {
        const std::string name = folder.path + "/viddump-" + std::to_string(i) + ".dat";
        if (!link_dump(dump_path, name)) {
            figures.correct = false;
            return figures;
        }
        double start = now_ms();
        int count = validate_video_dump(name.c_str(), kBarWidth);
        times.push_back(now_ms() - start);
        figures.matches.push_back(count);
        if (exists(name)) {
            std::fprintf(stderr, "validate_video_dump: %s was not deleted\n", name.c_str());
            figures.correct = false;
        }
    }
    figures.analysis = spread_of(times);
    return figures;
}

// The dump's removal alone, as the analysis runs it: "rm NAME" through the
// shell, with held bytes of touched memory in this process (the analysis
// still holds its block when it removes the dump, and fork copies the map).
Spread time_removal(const TempFolder& folder, const std::string& dump_path, int repetitions,
                    size_t held, bool* correct) {
    std::unique_ptr<unsigned char[]> block;
    if (held > 0) {
        block = touched_block(held);
        *correct = *correct && block != nullptr;
    }
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        const std::string name =
            folder.path + "/removed-" + std::to_string(held) + "-" + std::to_string(i) + ".dat";
        if (!link_dump(dump_path, name)) {
            *correct = false;
            times.push_back(0);
            continue;
        }
        const std::string command = "rm " + name;
        double start = now_ms();
        int status = run_shell(command.c_str());
        times.push_back(now_ms() - start);
        *correct = *correct && status == 0 && !exists(name);
    }
    return spread_of(times);
}

// The dump's bytes turned into pixel words, as the analysis does after its
// read: a fresh zeroed vector with spare words after them, then the
// conversion into it.
struct WordFigures {
    Spread allocation;
    Spread conversion;
};

WordFigures time_word_conversion(const std::string& dump_path, size_t size, int repetitions,
                                 bool* correct) {
    WordFigures figures;
    std::unique_ptr<unsigned char[]> bytes = touched_block(size);
    if (!bytes || read_file(dump_path, bytes.get(), size) != static_cast<long long>(size)) {
        *correct = false;
        return figures;
    }
    const size_t word_count = size / 2;
    std::vector<double> allocations, conversions;
    for (int i = 0; i < repetitions; ++i) {
        double start = now_ms();
        std::vector<uint16_t> words(word_count + DUMP_SPARE_BYTES / 2, 0);
        double allocated = now_ms();
        for (size_t w = 0; w < word_count; ++w)
            words[w] = static_cast<uint16_t>(bytes[2 * w] | (bytes[2 * w + 1] << 8));
        conversions.push_back(now_ms() - allocated);
        allocations.push_back(allocated - start);
        *correct = *correct && words[1] == PIXEL_BLUE && words[kLineWidth] == PIXEL_BLACK;
    }
    figures.allocation = spread_of(allocations);
    figures.conversion = spread_of(conversions);
    return figures;
}

// count_pattern_matches on the dump's words already in memory.
Spread time_count_in_memory(const BarDump& dump, int repetitions, bool* same_matches) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        double start = now_ms();
        int count = count_pattern_matches(dump.words.data(), static_cast<int>(dump.words.size()),
                                          kBarWidth);
        times.push_back(now_ms() - start);
        *same_matches = *same_matches && count == dump.expected_matches;
    }
    return spread_of(times);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: video-benchmark [--mib N (1-%d, default %d)] "
                     "[--repetitions N (1-%d, default %d)]\n",
                     kMaxMib, kDefaultMib, kMaxRepetitions, kDefaultRepetitions);
        return 2;
    }
    const size_t size = static_cast<size_t>(options.mib) * kBytesPerMib;
    const int repetitions = options.repetitions;

    TempFolder folder;
    if (folder.path.empty())
        return 1;
    const std::string dump_path = folder.path + "/dump.dat";
    long long expected_matches = 0;
    long long expected_blue = 0;
    size_t pixels = 0;
    {
        const BarDump dump = make_bar_dump(size);
        if (!write_dump(dump_path, dump.words))
            return 1;
        expected_matches = dump.expected_matches;
        expected_blue = dump.blue_words;
        pixels = dump.words.size();
    }

    // Read once so that every timed read finds the dump in the page cache.
    bool correct = true;
    {
        std::unique_ptr<unsigned char[]> warm = touched_block(size);
        correct = warm && read_file(dump_path, warm.get(), size) == static_cast<long long>(size);
    }
    if (!correct)
        return 1;
    const Residence residence = page_cache_residence(dump_path, size);

    const ReadFigures reads = time_reads(dump_path, size, repetitions, expected_blue);
    const AnalysisFigures analysis = time_analysis(folder, dump_path, repetitions);
    correct = correct && reads.correct && analysis.correct;
    const Spread small_removal = time_removal(folder, dump_path, repetitions, 0, &correct);
    const Spread held_removal = time_removal(folder, dump_path, repetitions, size, &correct);
    const WordFigures words = time_word_conversion(dump_path, size, repetitions, &correct);
    bool same_matches = !analysis.matches.empty() &&
                        std::all_of(analysis.matches.begin(), analysis.matches.end(),
                                    [&](int count) { return count == expected_matches; });
    const Spread in_memory = time_count_in_memory(make_bar_dump(size), repetitions, &same_matches);

    std::printf(
        "video dump analysis: a %d MiB dump of colour bars (%zu pixels, lines of %d, "
        "bars of %d)\n",
        options.mib, pixels, kLineWidth, kBarWidth);
    std::printf(
        "in %s, in the page cache: written, synced and read once before timing; "
        "resident pages %lld of %lld\n",
        folder.path.c_str(), residence.resident, residence.pages);
    std::printf("%d repetitions each: median (range); MB/s = 10^6 bytes of the dump a second\n",
                repetitions);
    print_row("(a) read into memory (buffer touched beforehand)", reads.read, size);
    print_row("(b) plain scan: read, every word compared with blue", reads.scan, size);
    print_row("(c) analysis: validate_video_dump (read + count)", analysis.analysis, size);
    std::printf(
        "  validate_video_file is validate_video_dump on \"%s\": the machine's own\n"
        "  dump is left alone, so the piece taking a path is timed on a private copy\n",
        VIDEO_DUMP_FILE);
    std::printf(
        "time ratios: c/a %.2f, c/b %.2f, b/a %.2f\n", analysis.analysis.median / reads.read.median,
        analysis.analysis.median / reads.scan.median, reads.scan.median / reads.read.median);
    std::printf("where the analysis' time goes:\n");
    print_row("read into a fresh zeroed block, as the analysis does", reads.fresh_read, size);
    print_row("a fresh zeroed vector for the words, as it makes", words.allocation, size);
    print_row("the bytes turned into words in it", words.conversion, size);
    print_row("count_pattern_matches on the words in memory", in_memory, size);
    print_removal_row("the dump removed by \"rm\" through the shell", small_removal);
    print_removal_row("  the same holding a block of the dump's size", held_removal);
    const double parts = reads.fresh_read.median + words.allocation.median +
                         words.conversion.median + in_memory.median + held_removal.median;
    std::printf(
        "  these parts: %.3f ms of the analysis' %.3f ms (the rest: giving back both "
        "blocks, opening)\n",
        parts, analysis.analysis.median);

    std::printf(
        "matches: %d in every repetition: %s (expected %lld for this dump; a pass needs "
        "%d)\n",
        analysis.matches.empty() ? -1 : analysis.matches.front(), same_matches ? "yes" : "NO",
        expected_matches, VIDEO_PASS_MATCHES);
    if (!same_matches) {
        std::printf("  counts:");
        for (int count : analysis.matches)
            std::printf(" %d", count);
        std::printf("\n");
    }
    std::printf("blue words found by the scan: %lld in every repetition: %s (expected %lld)\n",
                reads.blue_words, reads.same_blue ? "yes" : "NO", expected_blue);
    if (!video_pass_passes(static_cast<int>(expected_matches))) {
        std::fprintf(stderr, "video-benchmark: %lld matches would fail the video test\n",
                     expected_matches);
        correct = false;
    }
    return correct && same_matches && reads.same_blue ? 0 : 1;
}
