/*
 * Sets up a pseudo-terminal as a serial console and logs what is written to its slave side.
 * open_console_pty returns a raw pair with a nonblocking master, and run_console polls that master
 * beside a stop descriptor. Text is appended to the ConsoleLog under its lock and, with loopback,
 * also sent back as input. The master must be nonblocking, since the helpers read and write until
 * nothing more can move.
 */
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace bench {
namespace {

[[noreturn]] void fail(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

// Writes back what can be taken now; a full input queue drops the rest, as
// a wire would.
void write_back(int master_fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(master_fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// Reads what is there now; returns false at end of input or on an error.
bool read_available(int master_fd, bool loopback, ConsoleLog& log) {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(master_fd, chunk, sizeof chunk);
        if (n > 0) {
            {
                std::lock_guard<std::mutex> guard(log.lock);
                log.written.append(chunk, static_cast<size_t>(n));
            }
            if (loopback)
                write_back(master_fd, chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means nothing is waiting. Linux reports EIO once the last slave descriptor
        // closes, which ends the loop.
        return n < 0 && errno == EAGAIN;
    }
}

}  // namespace

ConsolePty open_console_pty() {
    int master = -1;
    int slave = -1;
    struct termios settings {};
    // Raw mode turns off echo and newline translation, so the log holds the bytes exactly as
    // written.
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    if (openpty(&master, &slave, nullptr, &settings, nullptr) != 0)
        fail("openpty");
    ConsolePty pty;
    // Ownership passes before the next call that can fail, so an exception closes both
    // descriptors.
    pty.master.reset(master);
    pty.slave.reset(slave);
    for (int fd : {master, slave}) {
        int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
            fail("fcntl(FD_CLOEXEC)");
    }
    int flags = fcntl(master, F_GETFL);
    if (flags < 0 || fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0)
        fail("fcntl(O_NONBLOCK)");
    char name[128] = {};
    if (ptsname_r(master, name, sizeof name) != 0)
        fail("ptsname_r");
    pty.slave_path = name;
    return pty;
}

void run_console(int master_fd, int stop_fd, bool loopback, ConsoleLog& log) {
    struct pollfd fds[2] = {{stop_fd, POLLIN, 0}, {master_fd, POLLIN, 0}};
    bool open = true;
    while (open) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents)
            break;
        if (fds[1].revents)
            open = read_available(master_fd, loopback, log);
    }
    // Collects output that arrived before the stop, without echoing it.
    read_available(master_fd, false, log);
}

}  // namespace bench
