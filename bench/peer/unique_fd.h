#pragma once
// A move-only owner of one file descriptor: closed when the owner goes away,
// so every path out of a function closes what it opened.

#include <unistd.h>

#include <utility>

namespace peer {

struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int owned) : fd(owned) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~UniqueFd() { reset(); }

    // Closes the descriptor now, if one is held.
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // True when a descriptor is held.
    bool valid() const { return fd >= 0; }
};

}  // namespace peer
