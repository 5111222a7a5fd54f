// ftbench: runs a program as on the appliance, in a LAN, sandbox, tools and
// devices of its own, then tears all of it down and reports what happened.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/capture.h"
#include "common/command.h"
#include "common/spawn.h"
#include "common/unique_fd.h"
#include "console.h"
#include "device_wire.h"
#include "net/testbed.h"
#include "options.h"
#include "result.h"
#include "sandbox.h"
#include "scenario.h"
#include "supervisor.h"
#include "udp_ports.h"

namespace {

using bench::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr int kExitSetupFailed = 2;
constexpr int kExitTimedOut = 124;
constexpr int kExitSignalled = 125;
constexpr int kHostPort = 8000;
constexpr auto kHostBindWait = std::chrono::seconds(30);
constexpr auto kHostStopWait = std::chrono::seconds(3);
constexpr auto kSandboxStopWait = std::chrono::seconds(10);

// The bench could not be set up; what() says what failed.
struct SetupError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

long long machine_now() {
    return static_cast<long long>(std::time(nullptr));
}

std::string directory_of_self() {
    char path[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        throw SetupError(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
    std::string text(path, static_cast<size_t>(n));
    return text.substr(0, text.rfind('/'));
}

std::string sibling_program(const std::string& name) {
    std::string path = directory_of_self() + "/" + name;
    if (access(path.c_str(), X_OK) != 0)
        throw SetupError(path + ": " + std::strerror(errno) + " (build the bench: cmake --build)");
    return path;
}

std::string signal_name(int sig) {
    return sig == SIGINT    ? "SIGINT"
           : sig == SIGTERM ? "SIGTERM"
           : sig == SIGHUP  ? "SIGHUP"
                            : "signal";
}

// Children's ends, as collected by waitpid.
struct Children {
    std::map<pid_t, int> ended;  // pid -> wait status

    void reap() {
        for (;;) {
            int status = 0;
            pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0)
                return;
            ended[pid] = status;
        }
    }
    bool has_ended(pid_t pid) {
        reap();
        return ended.count(pid) != 0;
    }
};

// Everything the run has started, stopped on every way out.
struct Run {
    UniqueFd signals;  // signalfd: SIGCHLD, SIGINT, SIGTERM, SIGHUP
    UniqueFd stop;     // eventfd: tells the threads to finish
    Children children;
    pid_t host = -1;
    pid_t bwrap = -1;
    pid_t sandbox_init = -1;  // the sandbox's pid 1, as seen from here
    int stop_signal = 0;      // SIGINT/SIGTERM/SIGHUP received

    bench::Capture program_out;
    bench::Capture program_err;
    bench::Capture host_out;
    bench::Capture host_err;
    bench::ConsolePty console;
    bench::ConsoleLog console_log;
    bench::DeviceLog devices;
    bench::SupervisorConfig supervisor_config;
    UniqueFd launcher_socket;  // the bench's end
    UniqueFd device_socket;    // listening, for the preload fallback
    std::thread console_thread;
    std::thread supervisor_thread;

    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        stop_sandbox();
        stop_host();
        stop_threads();
    }

    // Waits up to limit for pid to end, watching for stop signals.
    bool wait_for_end(pid_t pid, Clock::duration limit) {
        auto deadline = Clock::now() + limit;
        while (!children.has_ended(pid)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            wait_for_signal(static_cast<int>(left.count()));
        }
        return true;
    }

    // Takes the signals that arrived, waiting up to timeout_ms for one.
    void wait_for_signal(int timeout_ms) {
        struct pollfd fd = {signals.fd, POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) <= 0)
            return;
        struct signalfd_siginfo info {};
        while (read(signals.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            int sig = static_cast<int>(info.ssi_signo);
            if (sig != SIGCHLD && stop_signal == 0)
                stop_signal = sig;
        }
    }

    void stop_sandbox() {
        if (bwrap < 0 || children.has_ended(bwrap))
            return;
        // Killing the sandbox's pid 1 ends every process of its pid namespace;
        // without it, killing bwrap does the same through --die-with-parent.
        if (sandbox_init > 0) {
            kill(sandbox_init, SIGKILL);
        } else {
            kill(bwrap, SIGKILL);
        }
        if (!wait_for_end(bwrap, kSandboxStopWait)) {
            kill(bwrap, SIGKILL);
            waitpid(bwrap, nullptr, 0);
        }
    }

    void stop_host() {
        if (host < 0 || children.has_ended(host))
            return;
        kill(-host, SIGTERM);
        if (!wait_for_end(host, kHostStopWait)) {
            kill(-host, SIGKILL);
            wait_for_end(host, kHostStopWait);
        }
        kill(-host, SIGKILL);  // whatever the host left in its group
    }

    void stop_threads() {
        if (stop.valid()) {
            uint64_t one = 1;
            ssize_t ignored = write(stop.fd, &one, sizeof one);
            (void)ignored;
        }
        if (console_thread.joinable())
            console_thread.join();
        if (supervisor_thread.joinable())
            supervisor_thread.join();
        bench::finish_capture(program_out);
        bench::finish_capture(program_err);
        bench::finish_capture(host_out);
        bench::finish_capture(host_err);
    }
};

// Removes the run folder unless kept.
struct FolderGuard {
    std::string path;
    bool keep = false;
    ~FolderGuard() {
        if (path.empty())
            return;
        if (keep) {
            std::ofstream(path + "/" + bench::kKeptMarker) << "left by --keep\n";
            std::cerr << "ftbench: run folder kept at " << path << "\n";
            return;
        }
        int error = bench::remove_tree(path);
        if (error)
            std::cerr << "ftbench: remove " << path << ": " << std::strerror(error) << "\n";
    }
};

void check_machine() {
    if (geteuid() != 0)
        throw SetupError("must run as root (network namespaces, mounts, device nodes)");
    for (const char* tool : {"bwrap", "ip"}) {
        if (bench::find_on_path(tool).empty()) {
            throw SetupError(std::string(tool) + " not found on PATH: install " +
                             (std::string(tool) == "ip" ? "iproute2" : "bubblewrap") +
                             " (scripts/setup.sh)");
        }
    }
}

UniqueFd block_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        throw SetupError("pthread_sigmask: failed");
    signal(SIGPIPE, SIG_IGN);
    UniqueFd fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd.valid())
        throw SetupError(std::string("signalfd: ") + std::strerror(errno));
    return fd;
}

void start_host(Run& run, const std::vector<std::string>& host_command,
                const std::string& station_ns) {
    UniqueFd out = bench::open_capture(run.host_out, -1);
    UniqueFd err = bench::open_capture(run.host_err, -1);
    bench::start_capture(run.host_out, run.stop.fd);
    bench::start_capture(run.host_err, run.stop.fd);
    bench::SpawnRequest request;
    request.argv = host_command;
    request.netns = station_ns;
    request.fds = {{out.fd, 1}, {err.fd, 2}};
    try {
        run.host = bench::spawn(request);
    } catch (const std::runtime_error& error) {
        throw SetupError(std::string("host: ") + error.what());
    }
    auto deadline = Clock::now() + kHostBindWait;
    while (!bench::udp_port_bound(run.host, kHostPort)) {
        if (run.children.has_ended(run.host)) {
            out.reset();
            err.reset();
            bench::finish_capture(run.host_err);
            throw SetupError("host " + bench::join_argv(host_command) +
                             " ended before it bound UDP port 8000: " + run.host_err.text);
        }
        if (run.stop_signal)
            throw SetupError("stopped by " + signal_name(run.stop_signal) +
                             " while waiting for the host");
        if (Clock::now() > deadline)
            throw SetupError("host " + bench::join_argv(host_command) +
                             " did not bind UDP port 8000 within 30 s");
        run.wait_for_signal(20);
    }
}

// Reads bwrap's report of its child's pid (a small JSON object).
pid_t read_sandbox_pid(int info_fd) {
    std::string text;
    auto deadline = Clock::now() + std::chrono::seconds(10);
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
    nlohmann::json info = nlohmann::json::parse(text, nullptr, false);
    if (info.is_object() && info.value("child-pid", 0) > 0)
        return info["child-pid"].get<pid_t>();
    return -1;
}

void start_sandbox(Run& run, const bench::Options& options, const std::string& program_path,
                   const bench::Scenario& scenario, const bench::RunFolder& folder,
                   const std::string& appliance_ns) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw SetupError(std::string("socketpair: ") + std::strerror(errno));
    run.launcher_socket.reset(pair[0]);
    UniqueFd sandbox_end(pair[1]);
    int info_pipe[2];
    if (pipe2(info_pipe, O_CLOEXEC) != 0)
        throw SetupError(std::string("pipe2: ") + std::strerror(errno));
    UniqueFd info_read(info_pipe[0]);
    UniqueFd info_write(info_pipe[1]);

    int echo = options.quiet ? -1 : 2;
    UniqueFd out = bench::open_capture(run.program_out, echo);
    UniqueFd err = bench::open_capture(run.program_err, echo);
    bench::start_capture(run.program_out, run.stop.fd);
    bench::start_capture(run.program_err, run.stop.fd);

    run.supervisor_thread =
        std::thread(bench::run_supervisor, run.launcher_socket.fd, run.device_socket.fd,
                    run.stop.fd, std::cref(run.supervisor_config), std::ref(run.devices));

    bench::SandboxLayout layout;
    layout.folder = folder;
    layout.program_path = program_path;
    layout.program_name = options.program[0].substr(options.program[0].rfind('/') + 1);
    layout.program_args.assign(options.program.begin() + 1, options.program.end());
    layout.web_area = scenario.web_area;
    layout.flash = scenario.flash;
    layout.console_slave = run.console.slave_path;
    layout.preload = options.preload;

    bench::SpawnRequest launch;
    launch.argv = {bench::find_on_path("bwrap")};
    std::vector<std::string> args = bench::bwrap_arguments(layout);
    launch.argv.insert(launch.argv.end(), args.begin(), args.end());
    launch.env = bench::sandbox_environment();
    launch.netns = appliance_ns;
    launch.overlay_lower = bench::usr_overlay_lower(folder);
    launch.overlay_target = folder.usr_mount();
    launch.fds = {{out.fd, 1},
                  {err.fd, 2},
                  {sandbox_end.fd, layout.launcher_fd},
                  {info_write.fd, layout.info_fd}};
    try {
        run.bwrap = bench::spawn(launch);
    } catch (const std::runtime_error& error) {
        throw SetupError(std::string("sandbox: ") + error.what());
    }
    info_write.reset();
    run.sandbox_init = read_sandbox_pid(info_read.fd);
}

// The program's exit status as ftbench's own.
int exit_code_for(const bench::ProgramEnd& end, bool timed_out, int stop_signal) {
    if (timed_out)
        return kExitTimedOut;
    if (stop_signal)
        return 128 + stop_signal;
    if (end.exit_status)
        return *end.exit_status;
    return kExitSignalled;
}

int run_bench(const bench::Options& options) {
    check_machine();
    bench::Scenario scenario;
    if (!options.scenario_path.empty()) {
        try {
            scenario = bench::load_scenario(options.scenario_path);
        } catch (const bench::ScenarioError& error) {
            throw SetupError(std::string("scenario ") + error.what());
        }
    }
    int time_limit = options.time_limit.value_or(scenario.time_limit);
    std::string program = options.program[0];
    struct stat program_info {};
    if (::stat(program.c_str(), &program_info) != 0 || !S_ISREG(program_info.st_mode) ||
        access(program.c_str(), X_OK) != 0)
        throw SetupError(program + ": not an executable file");
    char resolved[PATH_MAX];
    if (!realpath(program.c_str(), resolved))
        throw SetupError("realpath " + program + ": " + std::strerror(errno));
    std::string program_path = resolved;
    bench::BenchBinaries binaries;
    binaries.tool = sibling_program("bench-tool");
    binaries.launcher = sibling_program("bench-launch");
    binaries.preload_library = sibling_program("libbench-devices.so");

    // Declared in this order so that, on every way out, the run's processes
    // stop first, then the namespaces go, then the folder.
    FolderGuard folder_guard;
    bench::Testbed testbed;
    Run run;
    run.signals = block_signals();
    run.stop.reset(eventfd(0, EFD_CLOEXEC));
    if (!run.stop.valid())
        throw SetupError(std::string("eventfd: ") + std::strerror(errno));
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    bench::remove_stale_run_folders();

    try {
        testbed = bench::make_testbed(1);
    } catch (const std::runtime_error& error) {
        throw SetupError(std::string("network: ") + error.what());
    }
    std::string appliance_address = bench::appliance_address(0);
    bench::RunFolder folder;
    folder.root =
        std::string(bench::kRunFolderPrefix) + std::to_string(getpid()) + "-" + testbed.suffix;
    folder_guard.keep = options.keep;
    folder_guard.path = folder.root;
    try {
        bench::make_run_folder(folder, scenario, appliance_address, binaries, machine_now());
        run.device_socket =
            bench::listen_for_devices(folder.state() + "/" + bench::kDeviceSocketFile);
        run.console = bench::open_console_pty();
        run.supervisor_config.watchdog =
            bench::device_node_of("/dev/wtchdg", folder.watchdog_node());
        run.supervisor_config.fpga = bench::device_node_of("/dev/fpga", folder.fpga_node());
    } catch (const std::runtime_error& error) {
        throw SetupError(std::string("run folder: ") + error.what());
    }
    run.supervisor_config.button = scenario.button;
    run.supervisor_config.button_after_seconds = scenario.button_after_seconds;
    run.devices.led_mask = scenario.led_mask;
    run.console_thread = std::thread(bench::run_console, run.console.master.fd, run.stop.fd,
                                     scenario.console_loopback, std::ref(run.console_log));

    const std::vector<std::string> host_command =
        bench::host_command_for(options.host_command, folder.screen_file());
    if (!host_command.empty())
        start_host(run, host_command, testbed.station_ns);
    start_sandbox(run, options, program_path, scenario, folder, testbed.appliance_ns[0]);

    // The run: until the sandbox ends, the time limit, or a stop signal.
    bool timed_out = false;
    auto deadline = Clock::now() + std::chrono::seconds(time_limit);
    while (!run.children.has_ended(run.bwrap)) {
        if (run.stop_signal) {
            std::cerr << "ftbench: " << signal_name(run.stop_signal)
                      << " received: stopping the run\n";
            break;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timed_out = true;
            std::cerr << "ftbench: time limit of " << time_limit
                      << " s reached: the run was killed\n";
            break;
        }
        run.wait_for_signal(static_cast<int>(std::min<long long>(left, 1000)));
    }
    run.stop_sandbox();
    int stop_signal = run.stop_signal;
    bool launcher_reported;
    {
        std::lock_guard<std::mutex> guard(run.devices.lock);
        launcher_reported = run.devices.launcher_reported;
    }
    run.stop_host();
    run.stop_threads();

    bench::RunFacts facts;
    facts.suffix = testbed.suffix;
    facts.station_ns = testbed.station_ns;
    facts.appliance_ns = testbed.appliance_ns[0];
    facts.appliance_address = appliance_address;
    facts.station_address = bench::kStationAddress;
    facts.timed_out = timed_out;
    facts.interrupted_by = stop_signal ? signal_name(stop_signal) : "";
    facts.program_stdout = run.program_out.text;
    facts.program_stderr = run.program_err.text;
    {
        std::lock_guard<std::mutex> guard(run.console_log.lock);
        facts.console = run.console_log.written;
    }
    facts.machine_now = machine_now();
    if (run.host > 0) {
        facts.has_host = true;
        facts.host_command = host_command;
        int status = run.children.ended.count(run.host) ? run.children.ended[run.host] : 0;
        if (WIFEXITED(status))
            facts.host_exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            facts.host_signal = WTERMSIG(status);
        facts.host_stdout = run.host_out.text;
        facts.host_stderr = run.host_err.text;
    }
    bench::ProgramEnd end = bench::read_program_end(folder);
    if (!launcher_reported && !timed_out && !stop_signal)
        throw SetupError("the sandbox did not start the program: " + facts.program_stderr);
    nlohmann::json result = bench::collect_result(facts, end, run.devices, folder);
    std::string text = result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (options.result_path.empty()) {
        std::cout << text << std::flush;
    } else {
        std::ofstream file(options.result_path);
        file << text;
        if (!file)
            std::cerr << "ftbench: write " << options.result_path << ": failed\n";
    }
    return exit_code_for(end, timed_out, stop_signal);
}

}  // namespace

int main(int argc, char** argv) {
    bench::Options options;
    try {
        options = bench::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const bench::UsageError& error) {
        std::cerr << "ftbench: " << error.what() << "\n" << bench::usage_text();
        return kExitSetupFailed;
    }
    try {
        return run_bench(options);
    } catch (const SetupError& error) {
        std::cerr << "ftbench: " << error.what() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "ftbench: " << error.what() << "\n";
    }
    return kExitSetupFailed;
}
