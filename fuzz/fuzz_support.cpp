/*
 * Gives fuzz targets a property check and a temporary file they can refill for every input. A
 * TempInputFile owns both its descriptor and its path, and moving it hands over both, so one
 * handle closes and unlinks the file. Failed system calls end the process through abort, so
 * callers need no error handling.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// Reads errno, so it must be called straight after the failing call.
[[noreturn]] void fail_call(const char* call, const std::string& path) {
    std::fprintf(stderr, "%s %s: %s\n", call, path.c_str(), std::strerror(errno));
    std::abort();
}

// Skips what a moved-from or default handle lacks, and resets both fields so that a second call
// does nothing.
void close_and_remove(TempInputFile& file) {
    if (file.fd >= 0)
        close(file.fd);
    if (!file.path.empty())
        unlink(file.path.c_str());
    file.fd = -1;
    file.path.clear();
}

}  // namespace

void require(bool holds, const char* what) {
    if (holds)
        return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

TempInputFile::TempInputFile(TempInputFile&& other) noexcept
    : path(std::move(other.path)), fd(std::exchange(other.fd, -1)) {
    // A moved-from string may keep its text; left uncleared, other's destructor could unlink the
    // file now owned here.
    other.path.clear();
}

TempInputFile& TempInputFile::operator=(TempInputFile&& other) noexcept {
    // Assigning a handle to itself would otherwise delete its own file.
    if (this != &other) {
        close_and_remove(*this);
        path = std::move(other.path);
        other.path.clear();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

TempInputFile::~TempInputFile() {
    close_and_remove(*this);
}

TempInputFile make_temp_input(const char* stem) {
    std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
    // mkstemp replaces the Xs in place, so it needs a writable, zero-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    TempInputFile file;
    file.fd = mkstemp(name.data());
    if (file.fd < 0)
        fail_call("mkstemp", pattern);
    file.path = name.data();
    return file;
}

void write_temp_input(TempInputFile& file, const std::uint8_t* data, std::size_t size) {
    // A fresh descriptor each time: the code under test may have removed the file.
    if (file.fd >= 0)
        close(file.fd);
    // O_CREAT brings back a removed file, and O_TRUNC keeps the tail of a longer earlier input
    // from showing after a shorter one.
    file.fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file.fd < 0)
        fail_call("open", file.path);
    std::size_t done = 0;
    // write may take only part of the data, so the loop goes on from done; an interrupted call is
    // repeated.
    while (done < size) {
        ssize_t wrote = write(file.fd, data + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            fail_call("write", file.path);
        done += static_cast<std::size_t>(wrote);
    }
}
