// ftbench: runs a program as on the appliance, in a LAN, sandbox, tools and
// devices of its own, then tears all of it down and reports what happened.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "lan_faults.h"
#include "netns/capture.h"
#include "netns/spawn.h"
#include "netns/testbed.h"
#include "options.h"
#include "posix/process.h"
#include "posix/unique_fd.h"
#include "processor.h"
#include "protocol/codes.h"
#include "result.h"
#include "run_unit.h"
#include "sandbox.h"
#include "scenario.h"
#include "udp_ports.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kExitSetupFailed = 2;
constexpr int kExitTimedOut = 124;
constexpr int kExitSignalled = 125;
constexpr int kHostPort = wire::host_port;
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

// A host the run started in a station's namespace, and its output.
struct HostProcess {
    const char* label = "host";  // in messages: "host", "second host", "third host"
    pid_t pid = -1;
    std::vector<std::string> command;
    netns::Capture out;
    netns::Capture err;
};

// Everything the run has started, stopped on every way out.
struct Run {
    os::UniqueFd signals;  // signalfd: SIGCHLD, SIGINT, SIGTERM, SIGHUP
    os::UniqueFd stop;     // eventfd: tells the threads to finish
    Children children;
    int stop_signal = 0;  // SIGINT/SIGTERM/SIGHUP received

    HostProcess host;
    std::array<HostProcess, netns::kMaxFurtherStations> further_hosts;  // the second, the third
    std::vector<std::unique_ptr<bench::RunUnit>> units;  // the appliances, in address order

    Run() = default;
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        stop_sandboxes();
        stop_hosts();
        stop_threads();
    }

    // Waits until deadline for pid to end, watching for stop signals.
    bool wait_for_end(pid_t pid, Clock::time_point deadline) {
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

    bool sandbox_running(const bench::RunUnit& unit) {
        return unit.bwrap > 0 && !children.has_ended(unit.bwrap);
    }

    bool any_sandbox_running() {
        for (const auto& unit : units) {
            if (sandbox_running(*unit))
                return true;
        }
        return false;
    }

    // Kills every sandbox still running first, then waits for them, so that
    // the units of a run stop together.
    void stop_sandboxes() {
        for (const auto& unit : units) {
            if (sandbox_running(*unit))
                bench::kill_unit_sandbox(*unit);
        }
        auto deadline = Clock::now() + kSandboxStopWait;
        for (const auto& unit : units) {
            if (!sandbox_running(*unit) || wait_for_end(unit->bwrap, deadline))
                continue;
            kill(unit->bwrap, SIGKILL);
            int status = 0;
            if (waitpid(unit->bwrap, &status, 0) == unit->bwrap)
                children.ended[unit->bwrap] = status;
        }
    }

    std::vector<HostProcess*> hosts() {
        std::vector<HostProcess*> all{&host};
        for (HostProcess& further : further_hosts)
            all.push_back(&further);
        return all;
    }

    bool host_running(const HostProcess& process) {
        return process.pid > 0 && !children.has_ended(process.pid);
    }

    // Stops the hosts together: SIGTERM, then SIGKILL for one that does not end.
    void stop_hosts() {
        std::vector<HostProcess*> running;
        for (HostProcess* process : hosts()) {
            if (host_running(*process)) {
                kill(-process->pid, SIGTERM);
                running.push_back(process);
            }
        }
        auto deadline = Clock::now() + kHostStopWait;
        for (HostProcess* process : running) {
            if (!wait_for_end(process->pid, deadline)) {
                kill(-process->pid, SIGKILL);
                wait_for_end(process->pid, Clock::now() + kHostStopWait);
            }
            kill(-process->pid, SIGKILL);  // whatever the host left in its group
        }
    }

    void stop_threads() {
        if (stop.valid()) {
            uint64_t one = 1;
            ssize_t ignored = write(stop.fd, &one, sizeof one);
            (void)ignored;
        }
        for (const auto& unit : units)
            bench::join_unit_threads(*unit);
        for (HostProcess* process : hosts()) {
            netns::finish_capture(process->out);
            netns::finish_capture(process->err);
        }
    }
};

// Removes the run folders unless kept.
struct FolderGuard {
    std::vector<std::string> paths;
    bool keep = false;
    ~FolderGuard() {
        for (const std::string& path : paths) {
            if (keep) {
                std::ofstream(path + "/" + bench::kKeptMarker) << "left by --keep\n";
                std::cerr << "ftbench: run folder kept at " << path << "\n";
                continue;
            }
            int error = bench::remove_tree(path);
            if (error)
                std::cerr << "ftbench: remove " << path << ": " << std::strerror(error) << "\n";
        }
    }
};

// The LAN faults need nft; checked before anything is made.
void check_lan_fault_tools(const bench::Scenario& scenario) {
    if (bench::has_lan_faults(scenario) && netns::find_on_path("nft").empty())
        throw SetupError(
            "nft not found on PATH: the scenario's loss_to_station, loss_from_station or drop "
            "keys need nftables (scripts/setup.sh installs it)");
}

void check_machine() {
    if (geteuid() != 0)
        throw SetupError("must run as root (network namespaces, mounts, device nodes)");
    for (const char* tool : {"bwrap", "ip"}) {
        if (netns::find_on_path(tool).empty()) {
            throw SetupError(std::string(tool) + " not found on PATH: install " +
                             (std::string(tool) == "ip" ? "iproute2" : "bubblewrap") +
                             " (scripts/setup.sh)");
        }
    }
}

os::UniqueFd block_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&set, sig);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        throw SetupError("pthread_sigmask: failed");
    signal(SIGPIPE, SIG_IGN);
    os::UniqueFd fd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!fd.valid())
        throw SetupError(std::string("signalfd: ") + std::strerror(errno));
    return fd;
}

// Starts the host in the station namespace and waits until it has bound its
// port there.
void start_host(Run& run, HostProcess& host, const std::string& station_ns) {
    os::UniqueFd out = netns::open_capture(host.out, -1);
    os::UniqueFd err = netns::open_capture(host.err, -1);
    netns::start_capture(host.out, run.stop.fd);
    netns::start_capture(host.err, run.stop.fd);
    netns::SpawnRequest request;
    request.argv = host.command;
    request.netns = station_ns;
    request.fds = {{out.fd, 1}, {err.fd, 2}};
    const std::string label = host.label;
    try {
        host.pid = netns::spawn(request);
    } catch (const std::runtime_error& error) {
        throw SetupError(label + ": " + error.what());
    }
    auto deadline = Clock::now() + kHostBindWait;
    while (!bench::udp_port_bound(host.pid, kHostPort)) {
        if (run.children.has_ended(host.pid)) {
            out.reset();
            err.reset();
            netns::finish_capture(host.err);
            throw SetupError(label + " " + os::join_argv(host.command) +
                             " ended before it bound UDP port 8000: " + host.err.text);
        }
        if (run.stop_signal)
            throw SetupError("stopped by " + signal_name(run.stop_signal) +
                             " while waiting for the " + label);
        if (Clock::now() > deadline)
            throw SetupError(label + " " + os::join_argv(host.command) +
                             " did not bind UDP port 8000 within 30 s");
        run.wait_for_signal(20);
    }
}

// The facts of a host the run started; none when it started none.
std::optional<bench::HostFacts> host_facts(Run& run, const HostProcess& host) {
    if (host.pid <= 0)
        return std::nullopt;
    bench::HostFacts facts;
    facts.command = host.command;
    int status = run.children.ended.count(host.pid) ? run.children.ended[host.pid] : 0;
    if (WIFEXITED(status))
        facts.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        facts.signal = WTERMSIG(status);
    facts.stdout_text = host.out.text;
    facts.stderr_text = host.err.text;
    return facts;
}

// How the program runs here, and what an emulated one needs on the machine.
struct ProgramRun {
    bench::Emulation emulation;
    std::string emulator_path;          // empty: the program runs directly
    std::string sysroot;                // the target's loader and libraries
    std::string guest_preload_library;  // libbench-devices.so built for the target
};

// The preload library built for the emulated program's processor: in the
// program's folder or a folder above it, alone or in its bench/ folder (the
// layout of a build folder: BUILD/appliance/PROGRAM and BUILD/bench/).
std::string find_guest_preload(const std::string& program_path, const bench::ElfIdentity& program,
                               const std::string& processor) {
    std::vector<std::string> looked_in;
    std::string folder = program_path.substr(0, program_path.rfind('/'));
    for (int level = 0; level < 4 && !folder.empty(); ++level) {
        for (const std::string& candidate :
             {folder + "/libbench-devices.so", folder + "/bench/libbench-devices.so"}) {
            auto identity = bench::elf_identity_of_file(candidate);
            if (identity && identity->machine == program.machine &&
                identity->word_bits == program.word_bits &&
                identity->big_endian == program.big_endian)
                return candidate;
        }
        looked_in.push_back(folder);
        folder = folder.substr(0, folder.rfind('/'));
    }
    std::string folders;
    for (const std::string& path : looked_in)
        folders += (folders.empty() ? "" : ", ") + path;
    throw SetupError("no libbench-devices.so built for " + processor + " in " + folders +
                     " or their bench/ folders: build the bench-devices target in the program's "
                     "build folder (scripts/ci-cross.sh does)");
}

// Chooses how the program runs (from its ELF header or --emulator) and finds
// what an emulated one needs: the emulator, the sysroot, the preload library.
ProgramRun program_run(const bench::Options& options, const std::string& program_path) {
    auto bench_identity = bench::elf_identity_of_file("/proc/self/exe");
    if (!bench_identity)
        throw SetupError("/proc/self/exe: cannot read the bench's own ELF header");
    auto program = bench::elf_identity_of_file(program_path);
    ProgramRun run;
    try {
        run.emulation =
            bench::choose_emulation(program, *bench_identity, options.emulator, options.program[0]);
    } catch (const bench::EmulationError& error) {
        throw SetupError(error.what());
    }
    const bench::Emulation& emulation = run.emulation;
    if (emulation.emulator.empty()) {
        if (!options.sysroot.empty())
            throw SetupError("--sysroot " + options.sysroot + ": " + options.program[0] +
                             " runs without an emulator");
        return run;
    }
    const std::string needs =
        options.program[0] + " is built for " + emulation.processor + " and runs under ";
    run.emulator_path = netns::find_on_path(emulation.emulator);
    if (run.emulator_path.empty())
        throw SetupError(needs + emulation.emulator + ", which is not installed (not on PATH): " +
                         "install " + emulation.packages + " (scripts/ci-cross.sh does)");
    run.sysroot = options.sysroot.empty() ? emulation.sysroot : options.sysroot;
    struct stat sysroot_info {};
    if (::stat(run.sysroot.c_str(), &sysroot_info) != 0 || !S_ISDIR(sysroot_info.st_mode))
        throw SetupError(needs + emulation.emulator +
                         " with the target's loader and libraries in " + run.sysroot +
                         ", which is missing: install " + emulation.packages +
                         " (scripts/ci-cross.sh does)" +
                         (options.sysroot.empty() ? "" : " or give another --sysroot"));
    if (options.preload)
        throw SetupError("--devices preload: " + options.program[0] + " runs under " +
                         emulation.emulator +
                         ", where the preload library always serves the devices");
    run.guest_preload_library = find_guest_preload(program_path, *program, emulation.processor);
    return run;
}

// What every unit's sandbox is built from; the unit fills in its own folder
// and console.
bench::SandboxLayout shared_layout(const bench::Options& options, const std::string& program_path,
                                   const bench::Scenario& scenario, const std::string& screen_dir,
                                   const ProgramRun& program_run) {
    bench::SandboxLayout layout;
    layout.emulator_path = program_run.emulator_path;
    layout.sysroot = program_run.sysroot;
    layout.program_path = program_path;
    layout.program_name = options.program[0].substr(options.program[0].rfind('/') + 1);
    layout.program_args.assign(options.program.begin() + 1, options.program.end());
    layout.web_area = scenario.web_area;
    layout.flash = scenario.flash;
    layout.preload = options.preload;
    layout.screen_dir = screen_dir;
    return layout;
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

// A run of several units ends as its first unit (in address order) that did
// not end with status 0, or 0 when all did.
int exit_code_for_units(const std::vector<bench::ProgramEnd>& ends, bool timed_out,
                        int stop_signal) {
    for (const bench::ProgramEnd& end : ends) {
        int code = exit_code_for(end, timed_out, stop_signal);
        if (code != 0)
            return code;
    }
    return 0;
}

void write_result(const bench::Options& options, const nlohmann::json& result) {
    std::string text = result.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    if (options.result_path.empty()) {
        std::cout << text << std::flush;
        return;
    }
    std::ofstream file(options.result_path);
    file << text;
    if (!file)
        std::cerr << "ftbench: write " << options.result_path << ": failed\n";
}

// The run's scenario: the file given, or the default one.
bench::Scenario run_scenario(const bench::Options& options) {
    bench::Scenario scenario;
    if (!options.scenario_path.empty()) {
        try {
            scenario = bench::load_scenario(options.scenario_path);
        } catch (const bench::ScenarioError& error) {
            throw SetupError(std::string("scenario ") + error.what());
        }
    }
    check_lan_fault_tools(scenario);
    return scenario;
}

// The full path of the program to run, which must be an executable file.
std::string resolve_program(const std::string& program) {
    struct stat program_info {};
    if (::stat(program.c_str(), &program_info) != 0 || !S_ISREG(program_info.st_mode) ||
        access(program.c_str(), X_OK) != 0)
        throw SetupError(program + ": not an executable file");
    char resolved[PATH_MAX];
    if (!realpath(program.c_str(), resolved))
        throw SetupError("realpath " + program + ": " + std::strerror(errno));
    return resolved;
}

// The bench's own programs, built next to ftbench.
bench::BenchBinaries bench_binaries() {
    bench::BenchBinaries binaries;
    binaries.tool = sibling_program("bench-tool");
    binaries.launcher = sibling_program("bench-launch");
    binaries.preload_library = sibling_program("libbench-devices.so");
    return binaries;
}

// Takes the stop signals and the children's ends through the run's
// descriptors, and adopts what the children leave behind, so that the run
// can stop all of it.
void take_signals(Run& run) {
    run.signals = block_signals();
    run.stop.reset(eventfd(0, EFD_CLOEXEC));
    if (!run.stop.valid())
        throw SetupError(std::string("eventfd: ") + std::strerror(errno));
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// The further hosts' commands asked for, in order: the second's, the third's.
std::vector<const std::vector<std::string>*> further_host_commands(const bench::Options& options) {
    std::vector<const std::vector<std::string>*> commands;
    for (const auto* command : {&options.second_host_command, &options.third_host_command}) {
        if (!command->empty())
            commands.push_back(command);
    }
    return commands;
}

// A drop item aimed at a station or unit the run does not have would never
// match: refused before anything is made.
void check_drop_targets(const bench::Scenario& scenario, const bench::Options& options) {
    const int stations = 1 + static_cast<int>(further_host_commands(options).size());
    for (const bench::LanDrop& drop : scenario.drops) {
        const std::string item = "scenario drop item \"" + bench::format_drops({drop}) + "\": ";
        if (drop.station.value_or(1) > stations)
            throw SetupError(item + "the run has " + std::to_string(stations) +
                             " station(s) (a second needs --second-host, a third --third-host)");
        if (drop.unit.value_or(0) >= options.units)
            throw SetupError(item + "the run has " + std::to_string(options.units) +
                             " unit(s), numbered from 0 (--units)");
    }
}

// Makes the namespaces into testbed, which the caller owns, so that they go
// on every way out.
void set_up_network(netns::Testbed& testbed, const bench::Options& options,
                    const std::vector<bench::LanFaultRule>& lan_faults) {
    try {
        testbed = netns::make_testbed(options.units,
                                      static_cast<int>(further_host_commands(options).size()));
    } catch (const std::runtime_error& error) {
        throw SetupError(std::string("network: ") + error.what());
    }
    // In the station's namespace, before any host starts; gone with it.
    if (!lan_faults.empty()) {
        try {
            bench::apply_lan_faults(testbed.station_ns, lan_faults);
        } catch (const std::runtime_error& error) {
            throw SetupError(std::string("LAN faults: ") + error.what());
        }
    }
}

// Makes each unit's run folder, devices and tools; each folder is in
// folder_guard before it is made.
void prepare_units(Run& run, FolderGuard& folder_guard, const bench::Options& options,
                   const bench::Scenario& scenario, const bench::BenchBinaries& binaries,
                   const netns::Testbed& testbed, bool hold) {
    for (int i = 0; i < options.units; ++i) {
        run.units.push_back(std::make_unique<bench::RunUnit>());
        bench::RunUnit& unit = *run.units.back();
        unit.index = i;
        unit.address = netns::appliance_address(i);
        unit.netns = testbed.appliance_ns[static_cast<size_t>(i)];
        unit.folder.root = bench::unit_folder_root(getpid(), testbed.suffix, i);
        if (options.units > 1)
            unit.label = "unit " + std::to_string(i) + " (" + unit.address + "): ";
        folder_guard.paths.push_back(unit.folder.root);
        try {
            bench::prepare_unit(unit, scenario, binaries, machine_now(), run.stop.fd,
                                options.quiet ? -1 : 2, hold);
        } catch (const std::runtime_error& error) {
            throw SetupError(unit.label + "run folder: " + error.what());
        }
    }
}

// A further host describes its screen in a folder of its own, which no unit
// sees: screen2 for the second, screen3 for the third.
std::string further_screen_dir(const bench::RunFolder& first_folder, size_t further) {
    return first_folder.root + "/screen" + std::to_string(further + 2);
}

std::string further_screen_file(const bench::RunFolder& first_folder, size_t further) {
    return further_screen_dir(first_folder, further) + "/bars";
}

// Starts the hosts asked for. One host serves all units; they share the
// first unit's screen folder.
void start_hosts(Run& run, const bench::Options& options, const netns::Testbed& testbed) {
    const bench::RunFolder& first_folder = run.units.front()->folder;
    run.host.command = bench::host_command_for(options.host_command, first_folder.screen_file());
    if (!run.host.command.empty())
        start_host(run, run.host, testbed.station_ns);
    const auto further = further_host_commands(options);
    for (size_t i = 0; i < further.size(); ++i) {
        const std::string screen_dir = further_screen_dir(first_folder, i);
        if (mkdir(screen_dir.c_str(), 0755) != 0 && errno != EEXIST)
            throw SetupError("mkdir " + screen_dir + ": " + std::strerror(errno));
        HostProcess& host = run.further_hosts[i];
        host.label = i == 0 ? "second host" : "third host";
        host.command = bench::host_command_for(*further[i], further_screen_file(first_folder, i));
        start_host(run, host, testbed.further_station_ns[i]);
    }
}

// Starts the units' sandboxes one right after the other; their pids are read
// afterwards.
void start_sandboxes(Run& run, const bench::SandboxLayout& layout) {
    for (const auto& unit : run.units) {
        try {
            bench::start_unit_sandbox(*unit, layout);
        } catch (const std::runtime_error& error) {
            throw SetupError(unit->label + "sandbox: " + error.what());
        }
    }
    for (const auto& unit : run.units)
        bench::read_unit_sandbox_pid(*unit);
}

// The run: until every sandbox ends, the time limit, or a stop signal. Held
// units are let go on the way. Returns whether the time limit ended it.
bool wait_for_run(Run& run, const bench::Options& options, bool hold, int time_limit) {
    size_t released = 0;
    // The next unit may start: all at once, or once the one before wrote the
    // text (or ended).
    auto may_release_next = [&] {
        if (released == 0 || options.start_after.empty())
            return true;
        bench::RunUnit& before = *run.units[released - 1];
        return bench::unit_has_written(before, options.start_after) || !run.sandbox_running(before);
    };
    auto deadline = Clock::now() + std::chrono::seconds(time_limit);
    for (;;) {
        while (hold && released < run.units.size() && may_release_next())
            bench::release_unit(*run.units[released++]);
        if (!run.any_sandbox_running())
            return false;
        if (run.stop_signal) {
            std::cerr << "ftbench: " << signal_name(run.stop_signal)
                      << " received: stopping the run\n";
            return false;
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            std::cerr << "ftbench: time limit of " << time_limit
                      << " s reached: the run was killed\n";
            return true;
        }
        // While a unit waits for the one before, its output is looked at often.
        long long turn = hold && released < run.units.size() ? 10 : 1000;
        run.wait_for_signal(static_cast<int>(std::min<long long>(left, turn)));
    }
}

// How the run ended, as read while it was stopped.
struct RunEnd {
    bool timed_out = false;
    int stop_signal = 0;                  // received before the sandboxes were stopped
    std::vector<bool> launcher_reported;  // per unit: its sandbox started the program
};

// Stops the sandboxes, then the hosts and threads, reading on the way what
// only the running parts can tell.
RunEnd stop_run(Run& run, bool timed_out) {
    RunEnd end;
    end.timed_out = timed_out;
    run.stop_sandboxes();
    end.stop_signal = run.stop_signal;
    run.stop_hosts();
    run.stop_threads();
    // Once the supervisors have ended: each has taken its launcher's message
    // by then, however late it first ran.
    for (const auto& unit : run.units)
        end.launcher_reported.push_back(bench::unit_launcher_reported(*unit));
    return end;
}

// What every unit's result says about the run as a whole.
bench::RunFacts run_facts(Run& run, const netns::Testbed& testbed, const RunEnd& end,
                          const std::vector<bench::LanFaultRule>& lan_faults,
                          const bench::Emulation& emulation) {
    const bench::RunFolder& first_folder = run.units.front()->folder;
    bench::RunFacts facts;
    facts.processor = emulation.processor;
    facts.emulator = emulation.emulator;
    facts.suffix = testbed.suffix;
    facts.station_ns = testbed.station_ns;
    facts.station_address = netns::kStationAddress;
    facts.timed_out = end.timed_out;
    facts.interrupted_by = end.stop_signal ? signal_name(end.stop_signal) : "";
    facts.screen_file = first_folder.screen_file();
    facts.machine_now = machine_now();
    facts.host = host_facts(run, run.host);
    for (size_t i = 0; i < testbed.further_station_ns.size(); ++i) {
        bench::FurtherStationFacts further;
        further.ns = testbed.further_station_ns[i];
        further.address = netns::further_station_address(static_cast<int>(i) + 2);
        further.screen_file = further_screen_file(first_folder, i);
        further.host = host_facts(run, run.further_hosts[i]);
        facts.further_stations.push_back(std::move(further));
    }
    if (!lan_faults.empty())
        facts.lan_faults = bench::lan_faults_result(
            lan_faults, bench::read_lan_fault_counts(testbed.station_ns, lan_faults));
    return facts;
}

// Writes the result of the stopped run and returns ftbench's exit status.
int report_run(Run& run, const bench::Options& options, const bench::RunFacts& facts,
               const RunEnd& end) {
    std::vector<bench::ProgramEnd> ends;
    std::vector<nlohmann::json> results;
    for (size_t i = 0; i < run.units.size(); ++i) {
        bench::RunUnit& unit = *run.units[i];
        if (!end.launcher_reported[i] && !end.timed_out && !end.stop_signal)
            throw SetupError(unit.label +
                             "the sandbox did not start the program: " + unit.program_err.text);
        ends.push_back(bench::read_program_end(unit.folder));
        results.push_back(bench::unit_result(unit, facts));
    }
    if (run.units.size() == 1) {
        write_result(options, results.front());
        return exit_code_for(ends.front(), end.timed_out, end.stop_signal);
    }
    write_result(options, bench::combine_unit_results(std::move(results), facts));
    return exit_code_for_units(ends, end.timed_out, end.stop_signal);
}

int run_bench(const bench::Options& options) {
    check_machine();
    const bench::Scenario scenario = run_scenario(options);
    check_drop_targets(scenario, options);
    const int time_limit = options.time_limit.value_or(scenario.time_limit);
    const std::string program_path = resolve_program(options.program[0]);
    const ProgramRun program = program_run(options, program_path);
    bench::BenchBinaries binaries = bench_binaries();
    binaries.guest_preload_library = program.guest_preload_library;

    // Declared in this order so that, on every way out, the run's processes
    // stop first, then the namespaces go, then the folders.
    FolderGuard folder_guard;
    netns::Testbed testbed;
    Run run;
    take_signals(run);
    bench::remove_stale_run_folders();
    const std::vector<bench::LanFaultRule> lan_faults = bench::lan_fault_rules(scenario);
    set_up_network(testbed, options, lan_faults);
    folder_guard.keep = options.keep;
    // Several units' sandboxes are all built first, held, and then let go
    // together (or one after the other with --start-after), so that their
    // programs start as close together as the bench can make them.
    const bool hold = options.units > 1;
    prepare_units(run, folder_guard, options, scenario, binaries, testbed, hold);
    start_hosts(run, options, testbed);
    start_sandboxes(run, shared_layout(options, program_path, scenario,
                                       run.units.front()->folder.screen_dir(), program));
    const RunEnd end = stop_run(run, wait_for_run(run, options, hold, time_limit));
    return report_run(run, options, run_facts(run, testbed, end, lan_faults, program.emulation),
                      end);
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
