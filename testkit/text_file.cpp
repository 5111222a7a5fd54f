/*
 * Reads and writes whole files in binary mode, so line ends stay as they are.
 */
#include "text_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testkit {

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text_file(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Closing flushes the buffer, so a write error may show only now; check afterwards.
    file.close();
    if (!file)
        throw std::runtime_error("write " + path + ": " + std::strerror(errno));
}

}  // namespace testkit
