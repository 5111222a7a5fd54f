// The video dump analysis on arbitrary dumps and bar widths, in memory. The
// first input byte picks the width (in range and out of it); the rest is the
// dump.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "video/vidtest.h"

namespace {

// Widths from -2 to MAX_ROW_WIDTH + 3, so both ends of the range are crossed.
constexpr int kWidthChoices = MAX_ROW_WIDTH + 6;
constexpr int kLowestWidth = -2;

bool width_usable(int width) {
    return width >= MIN_ROW_WIDTH && width <= MAX_ROW_WIDTH;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    const int width = kLowestWidth + data[0] % kWidthChoices;
    const std::uint8_t* dump = data + 1;

    // Exactly the dump's whole words, so reading past them shows.
    const int len = static_cast<int>((size - 1) / 2);
    std::vector<std::uint16_t> words(static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(dump[2 * i] | (dump[2 * i + 1] << 8));

    const int start = find_pattern_start(words.data(), 0, len);
    require(start >= 0 && start <= len, "the start marker lies within the dump");
    if (start < len) {
        require(start >= 1 && words[start - 1] == PIXEL_BLACK && words[start] == PIXEL_BLUE,
                "the start marker is a black pixel then a blue one");
    }

    const int count = count_pattern_matches(words.data(), len, width);
    if (!width_usable(width)) {
        require(count == -1, "a width out of range is refused");
    } else {
        require(count >= 0, "a usable width gives a count");
        require(count <= len / (3 * width), "no more runs are counted than fit the dump");
    }
    return 0;
}
