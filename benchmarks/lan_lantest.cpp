/*
 * Times one call of lantest() inside a network namespace with its console output discarded. The
 * addresses go into the program's globals first, then standard output is redirected, and only then
 * does the measured call run. The result, both times and any setup error come back in one
 * LantestRun.
 */
#include "lan_lantest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "diagnostics/lantest.h"
#include "hostlink/pktsend.h"
#include "lan_cpu_clock.h"
#include "lan_netns.h"
#include "sequence/unique_fd.h"

namespace lan {
namespace {

// Standard output sent to /dev/null while held; put back when it goes away.
struct SilencedOutput {
    UniqueFd saved;
    std::string error;

    SilencedOutput() {
        // Text buffered so far belongs to the real output, so it goes out before the switch.
        std::fflush(stdout);
        UniqueFd null_out(open("/dev/null", O_WRONLY | O_CLOEXEC));
        saved.reset(dup(STDOUT_FILENO));
        // dup2 is reached only when a saved copy exists, so output is never redirected without a
        // way back.
        if (!null_out.valid() || !saved.valid() || dup2(null_out.get(), STDOUT_FILENO) < 0)
            error = std::string("dup2: ") + std::strerror(errno);
    }
    SilencedOutput(const SilencedOutput&) = delete;
    SilencedOutput& operator=(const SilencedOutput&) = delete;
    ~SilencedOutput() {
        // Flushed while descriptor 1 still points at /dev/null; otherwise the buffered numbers
        // would come out on the restored output.
        std::fflush(stdout);
        if (saved.valid())
            dup2(saved.get(), STDOUT_FILENO);
    }
};

}  // namespace

LantestRun run_lantest(const std::string& ns, const std::string& host_address,
                       const std::string& own_address) {
    LantestRun run;
    // What discovery and the address tool leave behind in the program.
    std::snprintf(srv_addr, sizeof srv_addr, "%s", host_address.c_str());
    // host_name receives this unit's own address; the host's went into srv_addr above.
    std::snprintf(host_name, sizeof host_name, "%s", own_address.c_str());
    SilencedOutput silenced;
    if (!silenced.error.empty()) {
        run.error = silenced.error;
        return run;
    }
    run.error = run_in_netns(ns, [&] {
        // The CPU clock is that of the calling thread, so both readings have to be taken inside
        // this function, next to lantest().
        const double cpu_start = own_thread_cpu_seconds();
        auto start = std::chrono::steady_clock::now();
        run.result = lantest();
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.cpu_seconds = own_thread_cpu_seconds() - cpu_start;
    });
    return run;
}

}  // namespace lan
