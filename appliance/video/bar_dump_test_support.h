#pragma once
// Video dumps for the video tests: pixel words, lines of colour bars as the
// host shows them, and the dump file's little-endian bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "video/vidtest.h"

namespace bar_dumps {

using Words = std::vector<uint16_t>;
using Bytes = std::vector<unsigned char>;

constexpr uint16_t K = PIXEL_BLACK;
constexpr uint16_t B = PIXEL_BLUE;
constexpr uint16_t G = PIXEL_GREEN;
constexpr uint16_t R = PIXEL_RED;

// One line of bars: a black pixel, then blue, green and red runs of width
// pixels, repeated runs times.
inline Words bar_line(int width, int runs) {
    Words words{K};
    for (int run = 0; run < runs; ++run) {
        for (uint16_t colour : {B, G, R})
            words.insert(words.end(), static_cast<size_t>(width), colour);
    }
    return words;
}

// a followed by b.
inline Words concat(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The words as the dump file holds them, low byte first.
inline Bytes little_endian(const Words& words) {
    Bytes bytes;
    for (uint16_t word : words) {
        bytes.push_back(static_cast<unsigned char>(word & 0xFF));
        bytes.push_back(static_cast<unsigned char>(word >> 8));
    }
    return bytes;
}

}  // namespace bar_dumps
