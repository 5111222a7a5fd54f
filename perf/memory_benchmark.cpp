// Times the memory test's passes against what they must at least do to the
// same block: memset (writes every byte) and one read pass (reads every 32-bit
// word once), each on one page-aligned block, in the same rounds. The write
// pass is set against memset, the read pass against the one read pass, and
// both passes against their sum. Sizes: the test's own 8 MiB and 64 MiB; the
// output says which caches of this machine each block fits.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics/misctest.h"
#include "harness.h"
#include "run_conditions.h"

namespace {

constexpr int kRounds = 20;
constexpr int kMaxMib = 1024;
constexpr size_t kBytesPerMib = size_t{1024} * 1024;
constexpr size_t kPageBytes = 4096;
constexpr int kDefaultMibs[] = {8, 64};
constexpr unsigned char kFillByte = 0x5A;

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

// What one block size gave.
struct SizeFigures {
    int mib = 0;
    bool finds_damage = false;  // the passes found each damaged word
    long worst = -1;            // the first bad word the timed passes reported
    bool reads_right = false;   // one read pass saw the fill
    bool correct = false;
    Spread passes, write_pass, read_pass, memset_fill, read_once;
    Spread passes_ratio, write_ratio, read_ratio;
};

// Rounds of: memset, one read pass, then the memory test's passes, all on the same block.
SizeFigures measure(int mib) {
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
    figures.finds_damage = passes_find_damage(block, count);

    std::vector<double> passes, writes, reads, fills, reads_once;
    std::vector<double> passes_ratios, write_ratios, read_ratios;
    figures.worst = -1;
    figures.reads_right = true;
    const uint32_t filled_word = 0x01010101u * kFillByte;
    for (int round = 0; round < kRounds; ++round) {
        double start = now_ms();
        std::memset(block, kFillByte, bytes);
        block_barrier(block);
        fills.push_back(now_ms() - start);

        start = now_ms();
        figures.reads_right = figures.reads_right && or_of_words(block, count) == filled_word;
        reads_once.push_back(now_ms() - start);

        start = now_ms();
        long bad_word = memory_pass(block, count, note_write_pass_end);
        double end = now_ms();
        passes.push_back(end - start);
        writes.push_back(write_pass_end_ms - start);
        reads.push_back(end - write_pass_end_ms);
        figures.worst = std::max(figures.worst, bad_word);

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
    figures.passes_ratio = spread_of(passes_ratios);
    figures.write_ratio = spread_of(write_ratios);
    figures.read_ratio = spread_of(read_ratios);

    figures.correct = figures.finds_damage && figures.worst == -1 && figures.reads_right;
    return figures;
}

void print_size(const SizeFigures& figures, const std::vector<Cache>& caches) {
    const size_t bytes = static_cast<size_t>(figures.mib) * kBytesPerMib;
    std::printf(
        "%d MiB block, %s; %d rounds: median (range); MB/s = 10^6 bytes of the block a "
        "second\n",
        figures.mib, block_fit(bytes, caches).c_str(), kRounds);
    print_row("memory test passes (write + read)", figures.passes, bytes);
    print_row("  its write pass", figures.write_pass, bytes);
    print_row("  its read pass", figures.read_pass, bytes);
    print_row("memset (writes every byte)", figures.memset_fill, bytes);
    print_row("one read pass (ORs every word once)", figures.read_once, bytes);
    std::printf(
        "  ratios, median (range) over the rounds: passes / (memset + one read pass) %.2f "
        "(%.2f-%.2f), write pass / memset %.2f, read pass / one read pass %.2f\n",
        figures.passes_ratio.median, figures.passes_ratio.low, figures.passes_ratio.high,
        figures.write_ratio.median, figures.read_ratio.median);
    std::printf(
        "  damaged words found by the passes: %s; first bad word of the timed passes %ld; "
        "one read pass saw the fill: %s\n",
        figures.finds_damage ? "yes" : "NO", figures.worst, figures.reads_right ? "yes" : "NO");
}

// The sizes measured: the memory test's own, or the one --mib names.
int run(int one_mib, const std::string& json_path) {
    std::printf("memory-benchmark: %s at start\n", harness::conditions().c_str());
    const std::vector<Cache> caches = machine_caches();
    print_caches(caches);

    bool correct = true;
    std::vector<SizeFigures> sizes;
    std::vector<int> mibs(std::begin(kDefaultMibs), std::end(kDefaultMibs));
    if (one_mib > 0)
        mibs = {one_mib};
    for (int mib : mibs) {
        sizes.push_back(measure(mib));
        print_size(sizes.back(), caches);
        correct = correct && sizes.back().correct;
    }
    std::printf("load average %s at end\n", figures::load_average().c_str());
    nlohmann::json ratios = nlohmann::json::object();
    nlohmann::json timed = nlohmann::json::object();
    for (const SizeFigures& size : sizes) {
        const std::string mib = std::to_string(size.mib) + "mib";
        ratios["passes_over_memset_and_read_" + mib] = size.passes_ratio.median;
        ratios["write_pass_over_memset_" + mib] = size.write_ratio.median;
        ratios["read_pass_over_one_read_pass_" + mib] = size.read_ratio.median;
        timed["passes_" + mib + "_ms"] = harness::spread_json(size.passes);
        timed["write_pass_" + mib + "_ms"] = harness::spread_json(size.write_pass);
        timed["read_pass_" + mib + "_ms"] = harness::spread_json(size.read_pass);
        timed["memset_" + mib + "_ms"] = harness::spread_json(size.memset_fill);
        timed["one_read_pass_" + mib + "_ms"] = harness::spread_json(size.read_once);
        timed["passes_over_memset_and_read_" + mib] = harness::spread_json(size.passes_ratio);
    }
    if (!json_path.empty() &&
        !figures::write_json_report(json_path, "memory-benchmark", ratios, timed))
        return 1;
    return correct ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int mib = 0;
    std::string json_path;
    return harness::main_of(
        {"memory-benchmark",
         {harness::number("--mib", 1, kMaxMib, &mib), harness::json_report(&json_path)},
         "[--mib N] [--json FILE] (default: 8 and 64 MiB)"},
        argc, argv, [&] { return run(mib, json_path); });
}
