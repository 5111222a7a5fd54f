#pragma once
// The bar-run count of a video dump read from a descriptor piece by piece:
// a window of one chunk plus the few words a comparison still needs, so that
// memory stays the same whatever the dump's size. Gives what
// count_pattern_matches and find_pattern_start give on the whole dump.

#include <cstddef>
#include <cstdint>

// Bytes read at a time by the analysis.
constexpr size_t DUMP_CHUNK_BYTES = size_t{512} * 1024;

// Words shown from the start marker's black pixel on.
constexpr int DUMP_WORDS_SHOWN = 15;

// What one pass over a dump found, over the whole 16-bit words read.
struct DumpScanResult {
    long long bytes_read = 0;  // bytes read before the end, the limit or a failed read
    int read_error = 0;        // errno of the read that failed, 0 when none did
    int word_count = 0;        // bytes_read / 2
    int matches = 0;           // count_pattern_matches(words, word_count, row_width)
    // When row_width is in range: find_pattern_start(words, 0, word_count),
    // and the words from start - 1 (from 0 when start is 0), 0 past the words
    // read.
    int start = 0;
    uint16_t shown[DUMP_WORDS_SHOWN] = {};
};

// Reads fd from its current position until its end, a failed read or
// max_bytes (at most INT_MAX), chunk_bytes (1 or more) at a time into one
// page-aligned window, and counts the bar runs of row_width in the
// little-endian words read (matches is -1 when row_width is out of range;
// the reads still happen).
// An odd last byte is not a word. False, with a message on stderr naming the
// call, when the window cannot be allocated; nothing is read then.
bool scan_dump_stream(int fd, long long max_bytes, size_t chunk_bytes, int row_width,
                      DumpScanResult* result);
