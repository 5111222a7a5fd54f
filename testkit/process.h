#pragma once
// Waiting on a program the tests started in the background
// (os::start_process, posix/process.h) until it says something.

#include <string>

#include "posix/process.h"

namespace testkit {

// Waits (up to wait_ms) until the process's standard error holds text, or it
// has ended; true when the text was seen.
bool wait_for_stderr(const os::BackgroundProcess& process, const std::string& text,
                     int wait_ms = 10000);

}  // namespace testkit
