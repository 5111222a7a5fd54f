// The video dump read from its file: arbitrary dump files and bar widths,
// counted the same as the same words analysed in memory. The first input byte
// picks the width; the rest is the file. Each run spawns the shell that
// removes the dump, so this target is slower than the in-memory one.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "video/vidtest.h"

namespace {

// Widths from -2 to MAX_ROW_WIDTH + 3, so both ends of the range are crossed.
constexpr int kWidthChoices = MAX_ROW_WIDTH + 6;
constexpr int kLowestWidth = -2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    static TempInputFile file = make_temp_input("fuzz-viddump");
    const int width = kLowestWidth + data[0] % kWidthChoices;
    const std::uint8_t* dump = data + 1;
    const std::size_t dump_bytes = size - 1;

    const int len = static_cast<int>(dump_bytes / 2);
    std::vector<std::uint16_t> words(static_cast<std::size_t>(len));
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<std::uint16_t>(dump[2 * i] | (dump[2 * i + 1] << 8));

    write_temp_input(file, dump, dump_bytes);
    const int from_file = validate_video_dump(file.path.c_str(), width);
    if (dump_bytes == 0) {
        require(from_file == -1, "an empty dump is refused");
        return 0;
    }
    require(from_file == count_pattern_matches(words.data(), len, width),
            "the dump read from its file counts as the same words in memory");
    return 0;
}
