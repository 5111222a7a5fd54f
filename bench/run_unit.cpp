/*
 * Carries one appliance from preparation to its result. Preparing opens the descriptors and starts
 * the threads that fill the output, console and device logs; starting hands the sandbox its ends
 * and closes the bench's copies. The sandbox's pid is then read from the info pipe, and a held
 * sandbox waits for its release. At the end stop_fd is made readable, the threads are joined, and
 * only then is the result put together from the logs and the run folder.
 */
#include "run_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "device_wire.h"
#include "devices.h"
#include "netns/spawn.h"
#include "state_files.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Where a held sandbox's bwrap finds the pipe it waits on.
constexpr int kBlockFd = 5;

// Reads errno, so nothing that could change it may run between the failed call and this one.
[[noreturn]] void fail(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

// Reads bwrap's report of its child's pid (a small JSON object).
pid_t read_sandbox_pid(int info_fd) {
    std::string text;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // The closing brace marks a complete report, so there is no need to wait for the end of the
    // pipe. The 100 ms poll lets the deadline be checked again while nothing arrives.
    while (text.find('}') == std::string::npos && Clock::now() < deadline) {
        struct pollfd fd = {info_fd, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0)
            continue;
        char chunk[256];
        ssize_t n = read(info_fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    // A report cut short by the deadline or a closed pipe does not parse, is therefore not an
    // object, and leads to -1.
    nlohmann::json info = nlohmann::json::parse(text, nullptr, false);
    if (info.is_object() && info.value("child-pid", 0) > 0)
        return info["child-pid"].get<pid_t>();
    return -1;
}

}  // namespace

std::string unit_folder_root(pid_t bench_pid, const std::string& suffix, int index) {
    std::string root = std::string(kRunFolderPrefix) + std::to_string(bench_pid) + "-" + suffix;
    // The number is the index counted from 0, so the second appliance's folder ends in -unit1.
    return index == 0 ? root : root + "-unit" + std::to_string(index);
}

// The order matters: the device socket lies in the run folder's state folder, and the threads
// start last because they use the descriptors, nodes and scenario set up before them.
void prepare_unit(RunUnit& unit, const Scenario& scenario, const BenchBinaries& binaries,
                  long long machine_now, int stop_fd, int echo_fd, bool hold) {
    make_run_folder(unit.folder, scenario, unit.address, binaries, machine_now);
    unit.device_socket = listen_for_devices(unit.folder.state() + "/" + kDeviceSocketFile);
    unit.console = open_console_pty();
    for (const BenchDevice& device : kDevices)
        unit.supervisor_config.nodes.push_back(device_node_of(unit.folder.node_file(device)));
    unit.supervisor_config.scenario = scenario;
    start_device_state(unit.devices, scenario);

    int pair[2];
    // Close-on-exec keeps both ends out of other programs the bench starts; start_unit_sandbox()
    // names the descriptors to pass on. SOCK_SEQPACKET preserves message boundaries.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        fail("socketpair");
    unit.launcher_socket.reset(pair[0]);
    unit.sandbox_socket.reset(pair[1]);
    int info_pipe[2];
    if (pipe2(info_pipe, O_CLOEXEC) != 0)
        fail("pipe2");
    unit.info_read.reset(info_pipe[0]);
    unit.info_write.reset(info_pipe[1]);
    // Without hold both ends stay invalid, which is how start_unit_sandbox() and release_unit()
    // recognise an unheld unit.
    if (hold) {
        int go_pipe[2];
        if (pipe2(go_pipe, O_CLOEXEC) != 0)
            fail("pipe2");
        unit.go_read.reset(go_pipe[0]);
        unit.go_write.reset(go_pipe[1]);
    }
    unit.out_write = netns::open_capture(unit.program_out, echo_fd);
    unit.err_write = netns::open_capture(unit.program_err, echo_fd);

    netns::start_capture(unit.program_out, stop_fd);
    netns::start_capture(unit.program_err, stop_fd);
    unit.console_thread = std::thread(run_console, unit.console.master.fd, stop_fd,
                                      scenario.console_loopback, std::ref(unit.console_log));
    // The threads keep references into the unit, so it must stay in place until
    // join_unit_threads() has returned.
    unit.supervisor_thread =
        std::thread(run_supervisor, unit.launcher_socket.fd, unit.device_socket.fd, stop_fd,
                    std::cref(unit.supervisor_config), std::ref(unit.devices));
}

// The layout is a copy, so the caller can use the same one for several units.
void start_unit_sandbox(RunUnit& unit, SandboxLayout layout) {
    layout.folder = unit.folder;
    layout.console_slave = unit.console.slave_path;

    layout.block_fd = unit.go_read.valid() ? kBlockFd : -1;

    netns::SpawnRequest launch;
    launch.argv = {netns::find_on_path("bwrap")};
    std::vector<std::string> args = bwrap_arguments(layout);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = sandbox_environment();
    launch.netns = unit.netns;
    launch.overlay_lower = usr_overlay_lower(unit.folder);
    launch.overlay_target = unit.folder.usr_mount();
    // Each pair is the bench's descriptor and the number it gets in the sandbox, so the program's
    // output lands on 1 and 2.
    launch.fds = {{unit.out_write.fd, 1},
                  {unit.err_write.fd, 2},
                  {unit.sandbox_socket.fd, layout.launcher_fd},
                  {unit.info_write.fd, layout.info_fd}};
    if (unit.go_read.valid())
        launch.fds.emplace_back(unit.go_read.fd, kBlockFd);
    unit.bwrap = netns::spawn(launch);
    // The sandbox has its own copies by now. Closing info_write here matters: while the bench held
    // it, read_sandbox_pid() would not see the pipe end if bwrap died early, and would wait out
    // its 10 seconds.
    unit.out_write.reset();
    unit.err_write.reset();
    unit.sandbox_socket.reset();
    unit.info_write.reset();
    unit.go_read.reset();
}

void release_unit(RunUnit& unit) {
    if (!unit.go_write.valid())
        return;
    char go = 1;
    ssize_t ignored = write(unit.go_write.fd, &go, 1);
    (void)ignored;  // a sandbox already gone has nothing to start
    // Closing the end also makes a second call return at the test above.
    unit.go_write.reset();
}

// Searches everything captured so far, so a text that arrived in several pieces is found too. The
// lock is needed while the capture is still running.
bool unit_has_written(RunUnit& unit, const std::string& text) {
    std::lock_guard<std::mutex> guard(unit.program_out.lock);
    return unit.program_out.text.find(text) != std::string::npos;
}

void read_unit_sandbox_pid(RunUnit& unit) {
    unit.sandbox_init = read_sandbox_pid(unit.info_read.fd);
    unit.info_read.reset();
}

void kill_unit_sandbox(const RunUnit& unit) {
    // The tests for a positive pid are essential: both fields start at -1, and kill() with -1
    // signals every process the bench is allowed to signal.
    if (unit.sandbox_init > 0) {
        kill(unit.sandbox_init, SIGKILL);
    } else if (unit.bwrap > 0) {
        kill(unit.bwrap, SIGKILL);
    }
}

void join_unit_threads(RunUnit& unit) {
    // A thread that was never started is not joinable, so this also works for a unit whose
    // preparation failed early. Destroying a joinable std::thread would end the bench.
    if (unit.console_thread.joinable())
        unit.console_thread.join();
    if (unit.supervisor_thread.joinable())
        unit.supervisor_thread.join();
    netns::finish_capture(unit.program_out);
    netns::finish_capture(unit.program_err);
}

bool unit_launcher_reported(RunUnit& unit) {
    std::lock_guard<std::mutex> guard(unit.devices.lock);
    return unit.devices.launcher_reported;
}

// Call it after join_unit_threads(): the program's output is read here without its lock. The facts
// are a copy, so one unit's values do not reach the next.
nlohmann::json unit_result(RunUnit& unit, RunFacts facts) {
    facts.appliance_ns = unit.netns;
    facts.appliance_address = unit.address;
    facts.program_stdout = unit.program_out.text;
    facts.program_stderr = unit.program_err.text;
    {
        std::lock_guard<std::mutex> guard(unit.console_log.lock);
        facts.console = unit.console_log.written;
    }
    return collect_result(facts, read_program_end(unit.folder), unit.devices, unit.folder);
}

}  // namespace bench
