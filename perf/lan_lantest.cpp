/*
 * Times one run of the appliance's LAN echo test, or sends one untimed message over the same link.
 * Both paths first write the two addresses into the program's globals, then hand a lambda to
 * run_in_netns, which runs it in the given namespace. The lambda's results come back through
 * captured locals, and a non-empty string means failure. Because the globals and standard output
 * belong to the whole process, calls must not overlap.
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
#include "system/unique_fd.h"

namespace lan {
namespace {

// Standard output on /dev/null while held; put back when it goes away.
struct QuietOutput {
    UniqueFd saved;
    std::string error;

    QuietOutput() {
        // Text still buffered must go out first, or it would later be flushed into /dev/null.
        std::fflush(stdout);
        saved.reset(dup(STDOUT_FILENO));
        UniqueFd null_device(open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (!saved.valid() || !null_device.valid() || dup2(null_device.get(), STDOUT_FILENO) < 0)
            error = std::string("redirecting standard output: ") + std::strerror(errno);
    }
    QuietOutput(const QuietOutput&) = delete;
    QuietOutput& operator=(const QuietOutput&) = delete;
    ~QuietOutput() {
        // Flushed while descriptor 1 is still /dev/null, so the test's leftover output doesn't
        // reach the restored one.
        std::fflush(stdout);
        if (saved.valid())
            dup2(saved.get(), STDOUT_FILENO);
    }
};

// What discovery and the address tool leave behind in the program.
void set_link_addresses(const std::string& host_address, const std::string& own_address) {
    std::snprintf(srv_addr, sizeof srv_addr, "%s", host_address.c_str());
    std::snprintf(host_name, sizeof host_name, "%s", own_address.c_str());
}

}  // namespace

LantestRun run_lantest(const std::string& ns, const std::string& host_address,
                       const std::string& own_address, int cpu) {
    LantestRun run;
    set_link_addresses(host_address, own_address);
    const QuietOutput output;
    if (!output.error.empty()) {
        run.error = output.error;
        return run;
    }
    run.error = run_in_netns(
        ns,
        [&] {
            // Read inside the lambda because the clock is the calling thread's; the CPU readings
            // enclose the wall-clock ones.
            const double cpu_start = own_thread_cpu_seconds();
            auto start = std::chrono::steady_clock::now();
            run.result = lantest();
            run.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            run.cpu_seconds = own_thread_cpu_seconds() - cpu_start;
        },
        cpu);
    return run;
}

std::string warm_up_link(const std::string& ns, const std::string& host_address,
                         const std::string& own_address) {
    set_link_addresses(host_address, own_address);
    int answer = -1;
    std::string entered =
        run_in_netns(ns, [&] { answer = PostMessageToUser(MSG_INFO, "LAN BENCHMARK WARM-UP"); });
    if (!entered.empty())
        return entered;
    return answer < 0 ? "PostMessageToUser: no answer from the host" : "";
}

}  // namespace lan
