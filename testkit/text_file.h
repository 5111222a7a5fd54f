#pragma once
// Whole text files, read and written by tests and benchmarks.

#include <string>

namespace testkit {

// The whole content of the file at path; empty when it cannot be read.
std::string read_text_file(const std::string& path);

// Writes text as the whole file at path (created or emptied). Throws
// std::runtime_error naming the path when it cannot be written.
void write_text_file(const std::string& path, const std::string& text);

}  // namespace testkit
