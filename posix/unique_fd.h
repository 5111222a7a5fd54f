#pragma once
// A move-only owner of one file descriptor, for the programs and tests that run
// on the station's and the bench's Linux (the appliance has its own, with no
// dependency: appliance/system/unique_fd.h): closed when the owner goes away,
// so every path out of a function closes what it opened.

#include <unistd.h>

namespace os {

struct UniqueFd {
    int fd = -1;

    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : fd(descriptor) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    // Whether a descriptor is held.
    bool valid() const { return fd >= 0; }
    // Gives up ownership without closing; returns the descriptor.
    int release() {
        int held = fd;
        fd = -1;
        return held;
    }
    // Closes the held descriptor (if any) and takes the new one.
    void reset(int descriptor = -1) {
        if (fd >= 0)
            ::close(fd);
        fd = descriptor;
    }
};

}  // namespace os
