/*
 * Reads and writes small files whole for processes that share a folder. A replacement is written
 * beside its target and renamed over it, so a reader opens either the old text or the new, and
 * writers return an errno instead of throwing.
 */
#include "state_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "posix/unique_fd.h"

namespace bench {
namespace {

int write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        done += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

std::string read_file_or(const std::string& path, const std::string& fallback) {
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return fallback;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int write_file_atomically(const std::string& path, const std::string& text) {
    // The process id keeps two processes replacing the same file off each other's side file.
    std::string side = path + ".new" + std::to_string(getpid());
    os::UniqueFd fd(::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid())
        return errno;
    int error = write_all(fd.fd, text);
    fd.reset();
    if (error == 0 && std::rename(side.c_str(), path.c_str()) != 0)
        error = errno;
    // error was saved before this, as unlink can change errno.
    if (error != 0)
        ::unlink(side.c_str());
    return error;
}

int append_to_file(const std::string& path, const std::string& text) {
    os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd.valid())
        return errno;
    return write_all(fd.fd, text);
}

}  // namespace bench
