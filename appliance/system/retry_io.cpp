/*
 * Repeats read, write and waitpid while a signal interrupts them, and passes on every other result
 * with errno as the call left it.
 */
#include "system/retry_io.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

ssize_t read_retrying(int fd, void* data, size_t count) {
    ssize_t n;
    do {
        n = read(fd, data, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// A short write is returned as it is, so a caller that needs all count bytes written must loop.
ssize_t write_retrying(int fd, const void* data, size_t count) {
    ssize_t n;
    do {
        n = write(fd, data, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

pid_t waitpid_retrying(pid_t pid, int* status, int options) {
    pid_t got;
    do {
        got = waitpid(pid, status, options);
    } while (got < 0 && errno == EINTR);
    return got;
}
