/*
 * Polls the file that holds a child's standard error every 10 ms, until the text appears, the
 * child ends or the deadline passes.
 */
#include "process.h"

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "text_file.h"

namespace testkit {

bool wait_for_stderr(const os::BackgroundProcess& process, const std::string& text, int wait_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_text_file(process.stderr_path).find(text) != std::string::npos)
            return true;
        siginfo_t info{};
        // WNOWAIT leaves an ended child unreaped, so its exit status can still be collected; the
        // last read catches text written after the read above.
        if (waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                0 &&
            info.si_pid == process.pid)
            return read_text_file(process.stderr_path).find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace testkit
