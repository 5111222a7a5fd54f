// restart-host's own options, on plain commands (no bench, no network): what
// the station's tests and the load benchmark rest on besides its kills.

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "posix/process.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace {

// The first CPU this test may run on: one a child may be pinned to.
int first_allowed_cpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed))
            return cpu;
    }
    return -1;
}

int count_of(const std::string& text, const std::string& part) {
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

struct CpuCase {
    const char* name;
    std::string cpu;   // --cpu's value; "first": the first CPU this test may use
    bool killed_once;  // the child is killed once it has shown its CPUs, and started again
    int status;
    int pinned_lines;        // children that said they run on that CPU alone
    const char* stderr_has;  // empty: anything
};

// --cpu K: every child, the first and each one started again, runs on CPU K
// alone; a CPU the child cannot have ends it with 126, a CPU no set can name
// is refused as usage.
TEST(RestartHost, CpuPinsEveryChild) {
    const int cpu = first_allowed_cpu();
    ASSERT_GE(cpu, 0) << "sched_getaffinity failed";
    const std::string own = std::to_string(cpu);
    const std::vector<CpuCase> cases = {
        {"one child on its CPU", "first", false, 0, 1, ""},
        {"the child started again after a kill on the same CPU", "first", true, 0, 2,
         "restart-host: killed pid "},
        {"a CPU the child cannot have", std::to_string(CPU_SETSIZE - 1), false, 126, 0,
         "sched_setaffinity(CPU "},
        {"a CPU beyond what a set can name", std::to_string(CPU_SETSIZE), false, 2, 0,
         "is beyond the CPUs"},
    };
    for (const CpuCase& c : cases) {
        const testkit::TempFolder folder("restart-host-test");
        const std::string flag = folder.path + "/started-once";
        // A child started again says where it runs and ends; the first marks
        // that it ran before it says so (the kill follows that line), then
        // waits to be killed when the case kills it.
        const std::string show = "grep '^Cpus_allowed_list:' /proc/self/status; ";
        const std::string script = "[ -e " + flag + " ] && { " + show + "exit 0; }; touch " + flag +
                                   "; " + show + (c.killed_once ? "exec sleep 600" : "exit 0");
        std::vector<std::string> argv = {programs::restart_host,
                                         "--kills",
                                         c.killed_once ? "1" : "0",
                                         "--min-ms",
                                         "0",
                                         "--max-ms",
                                         "0",
                                         "--seed",
                                         "1",
                                         "--cpu",
                                         c.cpu == "first" ? own : c.cpu};
        if (c.killed_once)
            argv.insert(argv.end(), {"--first-after-output", "Cpus_allowed_list"});
        argv.insert(argv.end(), {"--", "/bin/sh", "-c", script});
        const os::ProcessOutput run = os::run_process(argv);
        EXPECT_EQ(run.status, c.status)
            << c.name << "\nstdout: " << run.out << "\nstderr: " << run.err;
        EXPECT_EQ(count_of(run.out, "Cpus_allowed_list:\t" + own + "\n"), c.pinned_lines)
            << c.name << "\nstdout: " << run.out;
        EXPECT_EQ(count_of(run.out, "Cpus_allowed_list:"), c.pinned_lines)
            << c.name << ": a child ran elsewhere\nstdout: " << run.out;
        EXPECT_NE(run.err.find(c.stderr_has), std::string::npos)
            << c.name << ": stderr lacks \"" << c.stderr_has << "\": " << run.err;
    }
}

}  // namespace
