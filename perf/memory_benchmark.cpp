// Times the memory test's passes against what they must at least do to the
// same block: memset (writes every byte) and one read pass (reads every 32-bit
// word once), each on one page-aligned block, in the same rounds. The write
// pass is set against memset, the read pass against the one read pass, and
// both passes against their sum. Sizes: the test's own 8 MiB and 64 MiB; the
// output says which caches of this machine each block fits.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "common_figures.h"
#include "diagnostics/misctest.h"
#include "run_conditions.h"

namespace {

constexpr int kRounds = 20;
constexpr int kMaxMib = 1024;
constexpr size_t kBytesPerMib = size_t{1024} * 1024;
constexpr size_t kPageBytes = 4096;
constexpr int kDefaultMibs[] = {8, 64};
constexpr unsigned char kFillByte = 0x5A;
constexpr unsigned char kAbsentByte = 0xA5;

using figures::now_ms;
using figures::Spread;
using figures::spread_of;

// Called through a pointer the compiler cannot see through, so the memset
// before it is kept.
void block_escapes(void*) {}
void (*volatile block_barrier)(void*) = block_escapes;

// The moment the write pass ended, taken by memory_pass between its passes.
double write_pass_end_ms = 0;
void note_write_pass_end(uint32_t*, size_t) {
    write_pass_end_ms = now_ms();
}

// The word damaged between the passes, and the bits flipped in it.
size_t damaged_word = 0;
constexpr uint32_t kDamageBits = 0x00010000;
void damage_word(uint32_t* words, size_t) {
    words[damaged_word] ^= kDamageBits;
}

// True when the passes report each damaged word of a table of places (the
// first words, one in the middle, the last) as the first bad one.
bool passes_find_damage(uint32_t* words, size_t count) {
    const size_t places[] = {0, 1, count / 2 + 3, count - 1};
    for (size_t place : places) {
        damaged_word = place;
        long found = memory_pass(words, count, damage_word);
        if (found != static_cast<long>(place)) {
            std::fprintf(stderr, "memory_pass: word %zu damaged, %ld reported\n", place, found);
            return false;
        }
    }
    return true;
}

// One read pass: the OR of every word, sixteen words a step into sixteen
// two-operand ORs (the shape gcc's -O2 runs on four vectors a step, as the
// passes do), chunks of a fixed length and the rest one word at a time.
constexpr size_t kReadChunkWords = 1024;
uint32_t or_of_words(const uint32_t* words, size_t count) {
    uint32_t all = 0;
    const size_t whole = count - count % kReadChunkWords;
    for (size_t base = 0; base < whole; base += kReadChunkWords) {
        const uint32_t* chunk = words + base;
        uint32_t or0 = 0, or1 = 0, or2 = 0, or3 = 0, or4 = 0, or5 = 0, or6 = 0, or7 = 0;
        uint32_t or8 = 0, or9 = 0, or10 = 0, or11 = 0, or12 = 0, or13 = 0, or14 = 0, or15 = 0;
        for (uint32_t j = 0; j < kReadChunkWords; j += 16) {
            const uint32_t* step = chunk + j;
            or15 |= step[15];
            or14 |= step[14];
            or13 |= step[13];
            or12 |= step[12];
            or11 |= step[11];
            or10 |= step[10];
            or9 |= step[9];
            or8 |= step[8];
            or7 |= step[7];
            or6 |= step[6];
            or5 |= step[5];
            or4 |= step[4];
            or3 |= step[3];
            or2 |= step[2];
            or1 |= step[1];
            or0 |= step[0];
        }
        all |= or0 | or1 | or2 | or3 | or4 | or5 | or6 | or7 | or8 | or9 | or10 | or11 | or12 |
               or13 | or14 | or15;
    }
    for (size_t i = whole; i < count; ++i)
        all |= words[i];
    return all;
}

// A data or unified cache of cpu0.
struct Cache {
    std::string name;  // "L1d", "L2", "L3"
    size_t bytes = 0;
    std::string shared_with;  // the CPUs that share it, e.g. "0-14"
};

std::string first_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// "48K", "1024K", "32M" as bytes; 0 when it is not such a size.
size_t cache_size_bytes(const std::string& text) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str())
        return 0;
    if (*end == 'K')
        value *= 1024;
    else if (*end == 'M')
        value *= kBytesPerMib;
    return static_cast<size_t>(value);
}

// cpu0's data and unified caches from sysfs, smallest level first; from
// sysconf when sysfs has none.
std::vector<Cache> machine_caches() {
    std::vector<Cache> caches;
    for (int index = 0; index < 16; ++index) {
        const std::string dir =
            "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
        const std::string level = first_line_of(dir + "level");
        const std::string type = first_line_of(dir + "type");
        if (level.empty() || type == "Instruction")
            continue;
        Cache cache;
        cache.name = "L" + level + (type == "Data" ? "d" : "");
        cache.bytes = cache_size_bytes(first_line_of(dir + "size"));
        cache.shared_with = first_line_of(dir + "shared_cpu_list");
        if (cache.bytes > 0)
            caches.push_back(cache);
    }
    if (caches.empty()) {
        const struct {
            const char* name;
            int key;
        } levels[] = {{"L1d", _SC_LEVEL1_DCACHE_SIZE},
                      {"L2", _SC_LEVEL2_CACHE_SIZE},
                      {"L3", _SC_LEVEL3_CACHE_SIZE}};
        for (const auto& level : levels) {
            long bytes = sysconf(level.key);
            if (bytes > 0)
                caches.push_back({level.name, static_cast<size_t>(bytes), ""});
        }
    }
    return caches;
}

std::string size_text(size_t bytes) {
    char text[32];
    if (bytes >= kBytesPerMib && bytes % kBytesPerMib == 0)
        std::snprintf(text, sizeof text, "%zu MiB", bytes / kBytesPerMib);
    else
        std::snprintf(text, sizeof text, "%zu KiB", bytes / 1024);
    return text;
}

void print_caches(const std::vector<Cache>& caches) {
    std::printf("caches of cpu0 (sysfs):");
    if (caches.empty())
        std::printf(" none found");
    for (const Cache& cache : caches) {
        std::printf(" %s %s", cache.name.c_str(), size_text(cache.bytes).c_str());
        if (!cache.shared_with.empty())
            std::printf(" (CPUs %s)", cache.shared_with.c_str());
    }
    std::printf("\n");
    const long l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    if (l3 > 0 && !caches.empty() && caches.back().name == "L3" &&
        static_cast<size_t>(l3) != caches.back().bytes)
        std::printf("  (sysconf(_SC_LEVEL3_CACHE_SIZE) reports %s; the sizes above are used)\n",
                    size_text(static_cast<size_t>(l3)).c_str());
}

// Where a block of bytes lives: the smallest cache it fits, or memory.
std::string block_fit(size_t bytes, const std::vector<Cache>& caches) {
    for (const Cache& cache : caches) {
        if (bytes <= cache.bytes)
            return "fits " + cache.name + " (" + size_text(cache.bytes) + ")";
    }
    if (caches.empty())
        return "cache sizes unknown";
    return "larger than every cache (" + caches.back().name + " " + size_text(caches.back().bytes) +
           "): main memory";
}

double mb_per_s(size_t bytes, double ms) {
    return ms > 0 ? static_cast<double>(bytes) / 1e6 / (ms / 1e3) : 0;
}

void print_row(const char* what, const Spread& spread, size_t bytes) {
    std::printf("  %-44s %9.3f ms (%.3f-%.3f) %8.0f MB/s\n", what, spread.median, spread.low,
                spread.high, mb_per_s(bytes, spread.median));
}

nlohmann::json spread_json(const Spread& spread) {
    return {{"min", spread.low}, {"median", spread.median}, {"max", spread.high}};
}

// What one block size gave.
struct SizeFigures {
    int mib = 0;
    bool correct = false;
    Spread passes, write_pass, read_pass, memset_fill, read_once, library_scan;
    Spread passes_ratio, write_ratio, read_ratio;
};

// Rounds of: memset, memchr for a byte memset did not write, one read pass,
// then the memory test's passes, all on the same block.
SizeFigures measure(int mib, const std::vector<Cache>& caches) {
    SizeFigures figures;
    figures.mib = mib;
    const size_t bytes = static_cast<size_t>(mib) * kBytesPerMib;
    const size_t count = bytes / 4;
    void* memory = nullptr;
    int error = posix_memalign(&memory, kPageBytes, bytes);
    if (error != 0) {
        std::fprintf(stderr, "posix_memalign %d MiB: %s\n", mib, std::strerror(error));
        return figures;
    }
    auto* block = static_cast<uint32_t*>(memory);
    std::memset(block, 0, bytes);

    // Checked first, and on the very block timed: a pass the compiler had
    // dropped would not find the damage.
    const bool finds_damage = passes_find_damage(block, count);

    std::vector<double> passes, writes, reads, fills, reads_once, scans;
    std::vector<double> passes_ratios, write_ratios, read_ratios;
    long worst = -1;
    bool scans_clean = true;
    bool reads_right = true;
    const uint32_t filled_word = 0x01010101u * kFillByte;
    for (int round = 0; round < kRounds; ++round) {
        double start = now_ms();
        std::memset(block, kFillByte, bytes);
        block_barrier(block);
        fills.push_back(now_ms() - start);

        start = now_ms();
        scans_clean = scans_clean && std::memchr(block, kAbsentByte, bytes) == nullptr;
        scans.push_back(now_ms() - start);

        start = now_ms();
        reads_right = reads_right && or_of_words(block, count) == filled_word;
        reads_once.push_back(now_ms() - start);

        start = now_ms();
        long bad_word = memory_pass(block, count, note_write_pass_end);
        double end = now_ms();
        passes.push_back(end - start);
        writes.push_back(write_pass_end_ms - start);
        reads.push_back(end - write_pass_end_ms);
        worst = std::max(worst, bad_word);

        passes_ratios.push_back(passes.back() / (fills.back() + reads_once.back()));
        write_ratios.push_back(writes.back() / fills.back());
        read_ratios.push_back(reads.back() / reads_once.back());
    }
    std::free(memory);

    figures.passes = spread_of(passes);
    figures.write_pass = spread_of(writes);
    figures.read_pass = spread_of(reads);
    figures.memset_fill = spread_of(fills);
    figures.read_once = spread_of(reads_once);
    figures.library_scan = spread_of(scans);
    figures.passes_ratio = spread_of(passes_ratios);
    figures.write_ratio = spread_of(write_ratios);
    figures.read_ratio = spread_of(read_ratios);

    std::printf(
        "%d MiB block, %s; %d rounds: median (range); MB/s = 10^6 bytes of the block a "
        "second\n",
        mib, block_fit(bytes, caches).c_str(), kRounds);
    print_row("memory test passes (write + read)", figures.passes, bytes);
    print_row("  its write pass", figures.write_pass, bytes);
    print_row("  its read pass", figures.read_pass, bytes);
    print_row("memset (writes every byte)", figures.memset_fill, bytes);
    print_row("one read pass (ORs every word once)", figures.read_once, bytes);
    print_row("memchr for an absent byte (C library)", figures.library_scan, bytes);
    std::printf(
        "  ratios, median (range) over the rounds: passes / (memset + one read pass) %.2f "
        "(%.2f-%.2f), write pass / memset %.2f, read pass / one read pass %.2f\n",
        figures.passes_ratio.median, figures.passes_ratio.low, figures.passes_ratio.high,
        figures.write_ratio.median, figures.read_ratio.median);
    std::printf(
        "  damaged words found by the passes: %s; first bad word of the timed passes %ld; "
        "one read pass saw the fill: %s; memchr found nothing: %s\n",
        finds_damage ? "yes" : "NO", worst, reads_right ? "yes" : "NO", scans_clean ? "yes" : "NO");

    figures.correct = finds_damage && worst == -1 && reads_right && scans_clean;
    return figures;
}

struct Options {
    std::vector<int> sizes;
    std::string json_path;
};

bool parse_options(int argc, char** argv, Options* options) {
    options->sizes.assign(std::begin(kDefaultMibs), std::end(kDefaultMibs));
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc || (name != "--mib" && name != "--json")) {
            std::fprintf(stderr, "memory-benchmark: unknown option or missing value: %s\n",
                         argv[i]);
            return false;
        }
        const char* value = argv[++i];
        if (name == "--json") {
            options->json_path = value;
            continue;
        }
        int mib = 0;
        if (!figures::parse_number(value, 1, kMaxMib, &mib)) {
            std::fprintf(stderr, "memory-benchmark: --mib takes 1 to %d, not %s\n", kMaxMib, value);
            return false;
        }
        options->sizes.assign(1, mib);
    }
    return true;
}

int run(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: memory-benchmark [--mib N] [--json FILE] (default: 8 and 64 MiB)\n");
        return 2;
    }
    std::printf("memory-benchmark: %s; load average %s at start\n",
                figures::build_description().c_str(), figures::load_average().c_str());
    const std::vector<Cache> caches = machine_caches();
    print_caches(caches);

    bool correct = true;
    std::vector<SizeFigures> sizes;
    for (int mib : options.sizes) {
        sizes.push_back(measure(mib, caches));
        correct = correct && sizes.back().correct;
    }
    // The speed of each larger block against the first, per MiB.
    for (size_t i = 1; i < sizes.size() && correct; ++i) {
        const SizeFigures& small = sizes.front();
        const SizeFigures& large = sizes[i];
        const double scale = static_cast<double>(large.mib) / small.mib;
        std::printf(
            "%d MiB against %d MiB, speed per byte: passes %.2f, memset %.2f, one read pass "
            "%.2f\n",
            large.mib, small.mib, small.passes.median * scale / large.passes.median,
            small.memset_fill.median * scale / large.memset_fill.median,
            small.read_once.median * scale / large.read_once.median);
    }
    std::printf("load average %s at end\n", figures::load_average().c_str());

    if (!options.json_path.empty()) {
        nlohmann::json ratios = nlohmann::json::object();
        nlohmann::json timed = nlohmann::json::object();
        for (const SizeFigures& size : sizes) {
            const std::string mib = std::to_string(size.mib) + "mib";
            ratios["passes_over_memset_and_read_" + mib] = size.passes_ratio.median;
            ratios["write_pass_over_memset_" + mib] = size.write_ratio.median;
            ratios["read_pass_over_one_read_pass_" + mib] = size.read_ratio.median;
            timed["passes_" + mib + "_ms"] = spread_json(size.passes);
            timed["write_pass_" + mib + "_ms"] = spread_json(size.write_pass);
            timed["read_pass_" + mib + "_ms"] = spread_json(size.read_pass);
            timed["memset_" + mib + "_ms"] = spread_json(size.memset_fill);
            timed["one_read_pass_" + mib + "_ms"] = spread_json(size.read_once);
            timed["memchr_" + mib + "_ms"] = spread_json(size.library_scan);
            timed["passes_over_memset_and_read_" + mib] = spread_json(size.passes_ratio);
        }
        if (!figures::write_json_report(options.json_path, "memory-benchmark", ratios, timed))
            return 1;
    }
    return correct ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "memory-benchmark: %s\n", failure.what());
        return 1;
    }
}
