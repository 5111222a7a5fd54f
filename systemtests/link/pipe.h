#pragma once
// A pipe whose two ends close with their owner, for tests that talk to a child.

#include <unistd.h>

#include "system/unique_fd.h"

// Both ends are invalid when pipe(2) failed.
struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
    Pipe() {
        int fds[2];
        if (pipe(fds) == 0) {
            read_end.reset(fds[0]);
            write_end.reset(fds[1]);
        }
    }
};
