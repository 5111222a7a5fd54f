#pragma once
// What the fuzz targets share: a failed property aborts with its reason, and
// an input written to a file of its own for the functions that read files.

#include <cstddef>
#include <cstdint>
#include <string>

// Prints "property failed: what" and aborts when holds is false (libFuzzer then
// keeps the input as a crash).
void require(bool holds, const char* what);

// A temporary file under /tmp, made once per process and removed with the handle.
struct TempInputFile {
    std::string path;
    int fd = -1;

    TempInputFile() = default;
    TempInputFile(const TempInputFile&) = delete;
    TempInputFile& operator=(const TempInputFile&) = delete;
    TempInputFile(TempInputFile&& other) noexcept;
    TempInputFile& operator=(TempInputFile&& other) noexcept;
    ~TempInputFile();
};

// Makes a new temporary file named after stem; aborts naming the call that failed.
TempInputFile make_temp_input(const char* stem);

// Replaces the file's contents (at its path, which may have been removed) with
// the size bytes at data; aborts naming the call that failed.
void write_temp_input(TempInputFile& file, const std::uint8_t* data, std::size_t size);
