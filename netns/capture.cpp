/*
 * Gathers what a child writes to a pipe, using a reader thread. open_capture must run first
 * because it makes the pipe; start_capture then launches the thread, which polls the pipe and the
 * stop descriptor and appends to the text under the lock. finish_capture joins that thread before
 * copying the text.
 */
#include "netns/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace netns {
namespace {

// Reads what is there; returns false at end of input (or an error).
bool take_available(Capture& capture) {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(capture.read_end.fd, chunk, sizeof chunk);
        if (n > 0) {
            {
                // Held only for the append, so a slow echo descriptor does not block others who
                // need the lock.
                std::lock_guard<std::mutex> guard(capture.lock);
                capture.text.append(chunk, static_cast<size_t>(n));
            }
            if (capture.echo_fd >= 0) {
                ssize_t ignored = ::write(capture.echo_fd, chunk, static_cast<size_t>(n));
                (void)ignored;
            }
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the pipe is drained but a writer still has it open, so polling goes on.
        return n < 0 && errno == EAGAIN;
    }
}

void read_until_done(Capture& capture, int stop_fd) {
    struct pollfd fds[2] = {{capture.read_end.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents && !take_available(capture))
            return;
        if (fds[1].revents) {
            // A surviving writer would hold off end of input; this non-blocking read stops once
            // the pipe is empty.
            take_available(capture);
            return;
        }
    }
}

}  // namespace

Capture::~Capture() {
    // Destroying a joinable std::thread would terminate the program.
    if (reader.joinable())
        reader.join();
}

os::UniqueFd open_capture(Capture& capture, int echo_fd) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    capture.read_end.reset(ends[0]);
    capture.echo_fd = echo_fd;
    int flags = fcntl(ends[0], F_GETFL);
    fcntl(ends[0], F_SETFL, flags | O_NONBLOCK);
    return os::UniqueFd(ends[1]);
}

void start_capture(Capture& capture, int stop_fd) {
    capture.reader = std::thread(read_until_done, std::ref(capture), stop_fd);
}

std::string finish_capture(Capture& capture) {
    if (capture.reader.joinable())
        capture.reader.join();
    std::lock_guard<std::mutex> guard(capture.lock);
    return capture.text;
}

}  // namespace netns
