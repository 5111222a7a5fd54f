#pragma once
// A move-only owner of one file descriptor (file, device or socket): closing
// happens in the destructor, so every path out of a function releases it.

#include <unistd.h>

struct UniqueFd {
    // Takes ownership of fd (-1 owns nothing).
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    // Moves ownership; the source is left owning nothing.
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    // Closes the descriptor if one is owned.
    ~UniqueFd() { reset(); }

    // The descriptor, still owned (-1 when none).
    int get() const { return fd_; }
    // True when a descriptor is owned.
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership without closing and returns the descriptor.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the owned descriptor (if any) and takes fd instead.
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};
