#include "video/dump_scan.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "system/retry_io.h"
#include "video/vidtest.h"

namespace {

constexpr size_t kPageBytes = 4096;
// Room before the chunk for the words carried over from the last one: fewer
// than one run's words and an odd byte, well within a page. The chunk itself
// then starts on a page, where the kernel copies fastest.
constexpr size_t kCarryRoom = kPageBytes;
// Runs compared in one memcmp, about this many bytes of them.
constexpr size_t kBlockBytes = 2048;
// Words probed for a marker at a time, without a branch in between, after
// the first few probed one by one (a broken run's marker is mostly near).
constexpr long long kMarkerBlockWords = 64;
constexpr long long kNearWords = 16;

struct FreeMemory {
    void operator()(unsigned char* memory) const { std::free(memory); }
};

// A word the dump stores little-endian, as it loads into a uint16_t here:
// loaded words compare with this on either byte order.
uint16_t stored_form(uint16_t value) {
    const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xFF),
                                    static_cast<unsigned char>(value >> 8)};
    uint16_t stored = 0;
    std::memcpy(&stored, bytes, sizeof stored);
    return stored;
}

uint16_t load_word(const unsigned char* words, long long index) {
    uint16_t word = 0;
    std::memcpy(&word, words + 2 * index, sizeof word);
    return word;
}

uint16_t little_endian_word(const unsigned char* words, long long index) {
    return static_cast<uint16_t>(words[2 * index] | (words[2 * index + 1] << 8));
}

// Where the count stands between windows, in words of the whole dump.
struct ScanState {
    // block_runs expected runs one after the other, as the dump stores them.
    unsigned char runs[kBlockBytes + size_t{2} * COLOR_BUF_WORDS] = {};
    long long run_words = 0;
    size_t run_bytes = 0;
    long long block_runs = 0;
    uint16_t black = 0;
    uint16_t blue = 0;
    bool comparing = false;  // next is a run's first word, else a marker is looked for from it
    long long next = 0;
    long long count = 0;
    bool started = false;  // the first marker search has ended
    long long start = 0;
};

void init_scan(ScanState* state, int row_width) {
    state->run_words = 3LL * row_width;
    state->run_bytes = static_cast<size_t>(2 * state->run_words);
    state->block_runs = static_cast<long long>(kBlockBytes / state->run_bytes);
    if (state->block_runs < 1)
        state->block_runs = 1;
    size_t at = 0;
    for (long long run = 0; run < state->block_runs; ++run) {
        for (long long i = 0; i < state->run_words; ++i) {
            const uint16_t pixel = color[i / row_width];
            state->runs[at++] = static_cast<unsigned char>(pixel & 0xFF);
            state->runs[at++] = static_cast<unsigned char>(pixel >> 8);
        }
    }
    state->black = stored_form(PIXEL_BLACK);
    state->blue = stored_form(PIXEL_BLUE);
}

// The first j >= from with word j black and word j + 1 blue, j + 1 < words;
// -1 when there is none.
long long find_marker(const unsigned char* window, long long from, long long words, uint16_t black,
                      uint16_t blue) {
    long long j = from;
    // Markers mostly follow a broken run within a few words: probe those one
    // by one before going over whole blocks.
    for (const long long near = from + kNearWords; j < near && j + 1 < words; ++j) {
        if (load_word(window, j) == black && load_word(window, j + 1) == blue)
            return j;
    }
    for (; j + kMarkerBlockWords < words; j += kMarkerBlockWords) {
        unsigned hit = 0;
        for (long long k = 0; k < kMarkerBlockWords; ++k)
            hit |= static_cast<unsigned>(load_word(window, j + k) == black) &
                   static_cast<unsigned>(load_word(window, j + k + 1) == blue);
        if (hit != 0)
            break;
    }
    for (; j + 1 < words; ++j) {
        if (load_word(window, j) == black && load_word(window, j + 1) == blue)
            return j;
    }
    return -1;
}

// How many of the n runs at run_start match one after the other, n at most
// block_runs: one memcmp when all do; else the first runs are taken in
// doubling steps and the step that differs is halved down to its bad run.
long long matching_runs(const ScanState& state, const unsigned char* run_start, long long n) {
    const size_t run_bytes = state.run_bytes;
    if (std::memcmp(run_start, state.runs, static_cast<size_t>(n) * run_bytes) == 0)
        return n;
    long long matched = 0;
    long long step = 1;
    for (;;) {
        if (step > n - matched)
            step = n - matched;
        const unsigned char* at = run_start + static_cast<size_t>(matched) * run_bytes;
        if (std::memcmp(at, state.runs, static_cast<size_t>(step) * run_bytes) != 0)
            break;
        matched += step;
        step *= 2;
    }
    // A run among the step runs from matched on differs.
    while (step > 1) {
        const long long half = step / 2;
        const unsigned char* at = run_start + static_cast<size_t>(matched) * run_bytes;
        if (std::memcmp(at, state.runs, static_cast<size_t>(half) * run_bytes) == 0) {
            matched += half;
            step -= half;
        } else {
            step = half;
        }
    }
    return matched;
}

// Carries the count on over the words base .. base + words - 1, held from
// window on; at_end: the dump has no more. Returns when the next step needs
// a word past the window, or when the dump is done.
void scan_window(ScanState* state, const unsigned char* window, long long base, long long words,
                 bool at_end) {
    const long long end = base + words;
    for (;;) {
        if (!state->comparing) {
            const long long found =
                find_marker(window, state->next - base, words, state->black, state->blue);
            if (found < 0) {
                if (at_end && !state->started) {
                    state->started = true;
                    state->start = end;
                }
                // The last word may be the black of a marker cut by the window.
                if (end - 1 > state->next)
                    state->next = end - 1;
                return;
            }
            state->next = base + found + 1;
            state->comparing = true;
            if (!state->started) {
                state->started = true;
                state->start = state->next;
            }
        }
        long long at = state->next - base;
        long long whole_runs = (words - at) / state->run_words;
        if (whole_runs == 0) {
            if (!at_end || at >= words)
                return;
            // A run cut off by the end of the dump does not match.
            state->comparing = false;
            ++state->next;
            continue;
        }
        bool broken = false;
        while (whole_runs > 0 && !broken) {
            const long long n = whole_runs < state->block_runs ? whole_runs : state->block_runs;
            const long long matched = matching_runs(*state, window + 2 * at, n);
            state->count += matched;
            at += matched * state->run_words;
            whole_runs -= matched;
            broken = matched < n;
        }
        state->next = base + at;
        if (broken) {
            state->comparing = false;
            ++state->next;
        }
    }
}

// The words of the window among the DUMP_WORDS_SHOWN from shown_from on.
void copy_shown(const unsigned char* window, long long base, long long words, long long shown_from,
                uint16_t* shown) {
    for (long long i = shown_from < base ? base : shown_from;
         i < shown_from + DUMP_WORDS_SHOWN && i < base + words; ++i)
        shown[i - shown_from] = little_endian_word(window, i - base);
}

}  // namespace

bool scan_dump_stream(int fd, long long max_bytes, size_t chunk_bytes, int row_width,
                      DumpScanResult* result) {
    *result = DumpScanResult{};
    if (chunk_bytes == 0)
        chunk_bytes = 1;
    void* memory = nullptr;
    const int failed = posix_memalign(&memory, kPageBytes, kCarryRoom + chunk_bytes);
    if (failed != 0) {
        std::fprintf(stderr, "posix_memalign %zu bytes: %s\n", kCarryRoom + chunk_bytes,
                     std::strerror(failed));
        return false;
    }
    const std::unique_ptr<unsigned char, FreeMemory> block(static_cast<unsigned char*>(memory));
    unsigned char* const chunk = block.get() + kCarryRoom;

    const bool counting = row_width >= MIN_ROW_WIDTH && row_width <= MAX_ROW_WIDTH;
    ScanState state;
    if (counting)
        init_scan(&state, row_width);
    long long shown_from = -1;

    size_t carried = 0;  // bytes kept from the last window, just before chunk
    long long base = 0;  // the dump's word at the window's start
    long long total = 0;
    for (;;) {
        const long long left = max_bytes - total;
        size_t wanted = chunk_bytes;
        if (left < static_cast<long long>(chunk_bytes))
            wanted = left > 0 ? static_cast<size_t>(left) : 0;
        ssize_t got = wanted > 0 ? read_retrying(fd, chunk, wanted) : 0;
        if (got < 0) {
            result->read_error = errno;
            got = 0;
        }
        total += got;
        const bool at_end = got == 0;
        const unsigned char* window = chunk - carried;
        const size_t bytes = carried + static_cast<size_t>(got);
        const long long words = static_cast<long long>(bytes / 2);
        if (counting) {
            scan_window(&state, window, base, words, at_end);
            if (state.started && shown_from < 0)
                shown_from = state.start > 0 ? state.start - 1 : 0;
            if (shown_from >= 0)
                copy_shown(window, base, words, shown_from, result->shown);
        }
        if (at_end)
            break;
        // Keep what the count still needs (fewer words than a run) and an odd
        // byte, just before the chunk for the next read.
        long long keep_from = base + words;
        if (counting && state.next < keep_from)
            keep_from = state.next;
        const size_t kept = static_cast<size_t>(2 * (base + words - keep_from)) + bytes % 2;
        std::memmove(chunk - kept, window + (bytes - kept), kept);
        carried = kept;
        base = keep_from;
    }

    result->bytes_read = total;
    result->word_count = static_cast<int>(total / 2);
    result->start = counting ? static_cast<int>(state.start) : 0;
    result->matches = counting ? static_cast<int>(state.count) : -1;
    return true;
}
