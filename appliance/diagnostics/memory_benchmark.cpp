// Times the memory test's write and read passes against memset and memcmp of
// the same 8 MiB block, to show that the passes run at memory speed.

#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "diagnostics/misctest.h"

namespace {

constexpr int kRounds = 20;

double now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Best of kRounds runs of body, in milliseconds.
template <typename Body>
double best_ms(Body body) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        double start = now_ms();
        body();
        double took = now_ms() - start;
        if (took < best)
            best = took;
    }
    return best;
}

}  // namespace

int main() {
    std::unique_ptr<uint32_t[]> block(new uint32_t[MEMORY_WORDS]);
    // memcmp stops at the first difference: it is timed on equal blocks.
    std::vector<unsigned char> same(MEMORY_BLOCK_SIZE, 0x5A);

    long bad_word = 0;
    double passes = best_ms([&] { bad_word = memory_pass(block.get(), MEMORY_WORDS, nullptr); });
    int differ = 0;
    double fill = best_ms([&] { std::memset(block.get(), 0x5A, MEMORY_BLOCK_SIZE); });
    double compare =
        best_ms([&] { differ |= std::memcmp(block.get(), same.data(), MEMORY_BLOCK_SIZE); });

    std::printf("memory test passes (write + read of 8 MiB): %8.3f ms (first bad word %ld)\n",
                passes, bad_word);
    std::printf("memset of 8 MiB:                            %8.3f ms\n", fill);
    std::printf("memcmp of 8 MiB:                            %8.3f ms (differ %d)\n", compare,
                differ);
    std::printf("ratio passes / (memset + memcmp):           %8.2f\n", passes / (fill + compare));
    return bad_word == -1 && differ == 0 ? 0 : 1;
}
