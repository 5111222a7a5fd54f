/*
 * Runs the LAN test or a single message inside a network namespace, after writing the two
 * addresses into program-wide buffers. For the test, standard output is diverted to the null
 * device or to a pipe drained by a reader thread, and put back before the captured text is taken.
 * Descriptor 1 and the address buffers belong to the whole process, so runs must not overlap.
 */
#include "lan_lantest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "diagnostics/lantest.h"
#include "hostlink/pktsend.h"
#include "lan_cpu_clock.h"
#include "lan_netns.h"
#include "system/unique_fd.h"

namespace lan {
namespace {

// Standard output redirected while held, to /dev/null or to a pipe that a
// thread of its own reads into text; put back when it goes away.
struct RedirectedOutput {
    UniqueFd saved;
    std::thread reader;
    std::string text;  // what came through the pipe, once released
    std::string error;

    explicit RedirectedOutput(ConsoleSink sink) {
        // Text buffered before the switch must still go to the old output.
        std::fflush(stdout);
        saved.reset(dup(STDOUT_FILENO));
        if (!saved.valid()) {
            error = std::string("dup: ") + std::strerror(errno);
            return;
        }
        // Closes its descriptor when the constructor ends, leaving standard output as this
        // process's only write end of the pipe; another one left open would keep the reader from
        // seeing the end.
        UniqueFd target;
        if (sink == ConsoleSink::null_device) {
            target.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
        } else {
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) {
                error = std::string("pipe2: ") + std::strerror(errno);
                return;
            }
            target.reset(ends[1]);
            // The reader has to run during the test, since a full pipe would block whoever prints.
            // It owns the read end and closes it.
            reader = std::thread(read_all, ends[0], &text);
        }
        if (!target.valid() || dup2(target.get(), STDOUT_FILENO) < 0)
            error = std::string("dup2: ") + std::strerror(errno);
    }
    // The reader thread holds a pointer to text, so the object must stay where it is.
    RedirectedOutput(const RedirectedOutput&) = delete;
    RedirectedOutput& operator=(const RedirectedOutput&) = delete;
    ~RedirectedOutput() { release(); }

    // Puts standard output back; the pipe's reader then sees its end.
    void release() {
        // Flushes while the sink is still in place, so the last buffered text is captured too.
        // Restoring descriptor 1 then closes the write end, which ends the reader; joining before
        // that would wait forever. A later call finds saved empty and nothing to join.
        std::fflush(stdout);
        if (saved.valid())
            dup2(saved.get(), STDOUT_FILENO);
        saved.reset();
        if (reader.joinable())
            reader.join();
    }

    // Reads fd to its end into *into, then closes it.
    static void read_all(int fd, std::string* into) {
        UniqueFd owned(fd);
        char chunk[4096];
        for (;;) {
            ssize_t got = read(owned.get(), chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;
            into->append(chunk, static_cast<size_t>(got));
        }
    }
};

// What discovery and the address tool leave behind in the program.
void set_link_addresses(const std::string& host_address, const std::string& own_address) {
    // Copies at most what the buffer holds, always with a terminating zero; a longer address is
    // cut.
    std::snprintf(srv_addr, sizeof srv_addr, "%s", host_address.c_str());
    std::snprintf(host_name, sizeof host_name, "%s", own_address.c_str());
}

}  // namespace

LantestRun run_lantest(const std::string& ns, const std::string& host_address,
                       const std::string& own_address, ConsoleSink console, int cpu) {
    LantestRun run;
    set_link_addresses(host_address, own_address);
    RedirectedOutput output(console);
    if (!output.error.empty()) {
        run.error = output.error;
        return run;
    }
    run.error = run_in_netns(
        ns,
        [&] {
            // Read inside the callback, because the clock belongs to the calling thread and must
            // be that of the thread running lantest. The pipe reader's CPU time is therefore not
            // counted.
            const double cpu_start = own_thread_cpu_seconds();
            auto start = std::chrono::steady_clock::now();
            run.result = lantest();
            run.seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            run.cpu_seconds = own_thread_cpu_seconds() - cpu_start;
        },
        cpu);
    // Joins the reader, so text is complete and no longer written to when it is moved out.
    output.release();
    run.console = std::move(output.text);
    return run;
}

std::string warm_up_link(const std::string& ns, const std::string& host_address,
                         const std::string& own_address) {
    set_link_addresses(host_address, own_address);
    int answer = -1;
    std::string entered =
        run_in_netns(ns, [&] { answer = PostMessageToUser(MSG_INFO, "LAN BENCHMARK WARM-UP"); });
    // A failure to enter the namespace is reported first, as answer would still be its initial -1
    // then.
    if (!entered.empty())
        return entered;
    return answer < 0 ? "PostMessageToUser: no answer from the host" : "";
}

}  // namespace lan
