#pragma once
// The appliance's console port: a pty whose slave the program opens as
// /dev/console and whose master the bench holds, recording what the program
// writes and, with the loop-back plug fitted, writing it back.

#include <mutex>
#include <string>

#include "posix/unique_fd.h"

namespace bench {

struct ConsolePty {
    os::UniqueFd master;     // the bench's end, non-blocking
    os::UniqueFd slave;      // kept open so the master never reads EIO
    std::string slave_path;  // /dev/pts/N, bound into the sandbox
};

// What the program wrote to the console; shared with the main thread.
struct ConsoleLog {
    std::mutex lock;
    std::string written;
};

// Opens a pty set up like a serial port: no echo, no line editing, no output
// processing, 115200 baud. Throws std::runtime_error naming the failed call.
ConsolePty open_console_pty();

// Records the master's input until stop_fd becomes readable (then drains
// what is left), writing it back when loopback is set. The console thread.
void run_console(int master_fd, int stop_fd, bool loopback, ConsoleLog& log);

}  // namespace bench
