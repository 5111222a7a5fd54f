#pragma once
// read and write that carry on when a signal interrupts them: the appliance's
// children end while it reads and writes, and their SIGCHLD must not fail a test.

#include <sys/types.h>

#include <cstddef>

// read(2), retried while it fails with EINTR. Returns what read returns.
ssize_t read_retrying(int fd, void* data, size_t count);

// write(2), retried while it fails with EINTR. Returns what write returns.
ssize_t write_retrying(int fd, const void* data, size_t count);

// waitpid(2), retried while it fails with EINTR. Returns what waitpid returns.
pid_t waitpid_retrying(pid_t pid, int* status, int options);
