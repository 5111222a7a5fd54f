// Times the memory test's write and read passes against memset and memcmp of
// the same block, at the test's own 8 MiB (within a large host's last-level
// cache) and at 64 MiB (beyond the last-level cache of most processors), to
// show that the passes run at memory speed and how the speed falls when the
// block no longer fits the cache.

#include <time.h>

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
#include "diagnostics/misctest.h"

namespace {

constexpr int kRounds = 20;
constexpr int kMaxMib = 1024;
constexpr size_t kBytesPerMib = size_t{1024} * 1024;
constexpr int kDefaultMibs[] = {8, 64};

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

double mb_per_s(size_t bytes, double ms) {
    return ms > 0 ? static_cast<double>(bytes) / 1e6 / (ms / 1e3) : 0;
}

void print_row(const char* what, const Spread& spread, size_t bytes) {
    std::printf("  %-40s %9.3f ms (%.3f-%.3f) %8.0f MB/s\n", what, spread.median, spread.low,
                spread.high, mb_per_s(bytes, spread.median));
}

// What one block size gave, in medians.
struct SizeFigures {
    int mib = 0;
    bool correct = false;
    double passes = 0;
    double fill = 0;
    double compare = 0;
};

SizeFigures measure(int mib) {
    SizeFigures figures;
    figures.mib = mib;
    const size_t bytes = static_cast<size_t>(mib) * kBytesPerMib;
    const size_t count = bytes / 4;
    std::unique_ptr<uint32_t[]> block(new (std::nothrow) uint32_t[count]);
    // memcmp stops at the first difference: it is timed on equal blocks.
    std::unique_ptr<unsigned char[]> same(new (std::nothrow) unsigned char[bytes]);
    if (!block || !same) {
        std::fprintf(stderr, "new: no room for two %d MiB blocks\n", mib);
        return figures;
    }
    std::memset(same.get(), 0x5A, bytes);

    // Checked first, and on the very block timed: a pass the compiler had
    // dropped would not find the damage.
    const bool finds_damage = passes_find_damage(block.get(), count);

    std::vector<double> passes, writes, reads, fills, compares;
    long worst = -1;
    for (int round = 0; round < kRounds; ++round) {
        double start = now_ms();
        long bad_word = memory_pass(block.get(), count, note_write_pass_end);
        double end = now_ms();
        passes.push_back(end - start);
        writes.push_back(write_pass_end_ms - start);
        reads.push_back(end - write_pass_end_ms);
        worst = std::max(worst, bad_word);
    }
    for (int round = 0; round < kRounds; ++round) {
        double start = now_ms();
        std::memset(block.get(), 0x5A, bytes);
        block_barrier(block.get());
        fills.push_back(now_ms() - start);
    }
    int differ = 0;
    for (int round = 0; round < kRounds; ++round) {
        double start = now_ms();
        differ |= std::memcmp(block.get(), same.get(), bytes) != 0 ? 1 : 0;
        compares.push_back(now_ms() - start);
    }

    const Spread pass_spread = spread_of(passes);
    const Spread write_spread = spread_of(writes);
    const Spread read_spread = spread_of(reads);
    const Spread fill_spread = spread_of(fills);
    const Spread compare_spread = spread_of(compares);
    std::printf(
        "%d MiB block, %d rounds each: median (range); MB/s = 10^6 bytes of the block "
        "a second\n",
        mib, kRounds);
    print_row("memory test passes (write + read)", pass_spread, bytes);
    print_row("  its write pass", write_spread, bytes);
    print_row("  its read pass", read_spread, bytes);
    print_row("memset", fill_spread, bytes);
    print_row("memcmp (reads two blocks)", compare_spread, bytes);
    std::printf(
        "  ratios: passes / (memset + memcmp) %.2f, write pass / memset %.2f, "
        "read pass / memcmp %.2f\n",
        pass_spread.median / (fill_spread.median + compare_spread.median),
        write_spread.median / fill_spread.median, read_spread.median / compare_spread.median);
    std::printf(
        "  damaged words found by the passes: %s; first bad word of the timed passes "
        "%ld; memcmp differ %d\n",
        finds_damage ? "yes" : "NO", worst, differ);

    figures.correct = finds_damage && worst == -1 && differ == 0;
    figures.passes = pass_spread.median;
    figures.fill = fill_spread.median;
    figures.compare = compare_spread.median;
    return figures;
}

bool parse_mib(const char* text, int* mib) {
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < 1 || parsed > kMaxMib)
        return false;
    *mib = static_cast<int>(parsed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes(std::begin(kDefaultMibs), std::end(kDefaultMibs));
    if (argc == 3 && std::strcmp(argv[1], "--mib") == 0) {
        int mib = 0;
        if (!parse_mib(argv[2], &mib)) {
            std::fprintf(stderr, "memory-benchmark: --mib takes 1 to %d\n", kMaxMib);
            return 2;
        }
        sizes.assign(1, mib);
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: memory-benchmark [--mib N] (default: 8 and 64)\n");
        return 2;
    }

    bool correct = true;
    std::vector<SizeFigures> figures;
    for (int mib : sizes) {
        figures.push_back(measure(mib));
        correct = correct && figures.back().correct;
    }
    // The speed of each larger block against the first, per MiB.
    for (size_t i = 1; i < figures.size() && correct; ++i) {
        const SizeFigures& small = figures.front();
        const SizeFigures& large = figures[i];
        const double scale = static_cast<double>(large.mib) / small.mib;
        std::printf(
            "%d MiB against %d MiB, speed per byte: passes %.2f, memset %.2f, memcmp "
            "%.2f\n",
            large.mib, small.mib, small.passes * scale / large.passes,
            small.fill * scale / large.fill, small.compare * scale / large.compare);
    }
    return correct ? 0 : 1;
}
