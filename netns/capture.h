#pragma once
// Collecting what a child writes to a pipe, on a thread of its own, optionally
// copied live to another descriptor.

#include <mutex>
#include <string>
#include <thread>

#include "posix/unique_fd.h"

namespace netns {

struct Capture {
    os::UniqueFd read_end;
    int echo_fd = -1;  // -1: no live copy
    std::mutex lock;
    std::string text;
    std::thread reader;

    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    ~Capture();
};

// Makes a pipe whose read end the capture keeps; returns the write end for
// the child. Throws std::runtime_error naming the failed call.
os::UniqueFd open_capture(Capture& capture, int echo_fd);

// Starts the reader thread; it reads until end of input or until stop_fd
// becomes readable (then takes what is left without waiting).
void start_capture(Capture& capture, int stop_fd);

// Waits for the reader thread and returns the text collected.
std::string finish_capture(Capture& capture);

}  // namespace netns
