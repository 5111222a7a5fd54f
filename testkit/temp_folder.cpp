/*
 * Makes a uniquely named folder on construction and removes it on destruction.
 */
#include "temp_folder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace testkit {

TempFolder::TempFolder(const std::string& prefix, const std::string& parent) {
    std::string pattern = parent + "/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern must be writable and then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path = pattern;
}

TempFolder::~TempFolder() {
    if (std::getenv("FT_KEEP_SYSTEMTEST"))
        return;
    // Keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace testkit
