// The line reader on arbitrary file contents: the first input byte picks the
// buffer's capacity, the rest is the file.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_support.h"
#include "sequence/text_io.h"

namespace {

// Capacities from 1 to 256 characters; 1 leaves no room for a character and
// is refused.
constexpr int kMinCapacity = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    static TempInputFile file = make_temp_input("fuzz-bufcat");
    const int capacity = kMinCapacity + data[0];
    write_temp_input(file, data + 1, size - 1);

    // Exactly capacity bytes, filled so that a missing terminator shows.
    std::unique_ptr<char[]> buffer(new char[static_cast<std::size_t>(capacity)]);
    std::memset(buffer.get(), 'x', static_cast<std::size_t>(capacity));

    const int count = bufcat(file.path.c_str(), buffer.get(), capacity);
    if (capacity < 2) {
        require(count == -1 && buffer[0] == 'x', "a buffer without room is refused untouched");
        return 0;
    }
    require(count >= 0, "an existing file is read");
    require(static_cast<std::size_t>(count) <= size - 1,
            "no more characters are counted than the file holds");
    if (size == 1) {
        require(count == 0 && buffer[0] == 'x', "an empty file leaves the buffer untouched");
        return 0;
    }
    // Characters after a zero byte in a line are not counted, but the line is read.
    const void* end = std::memchr(buffer.get(), '\0', static_cast<std::size_t>(capacity));
    require(end != nullptr, "the last line is zero-terminated inside the buffer");
    return 0;
}
