// lan-benchmark: the appliance's LAN echo test (1470 exchanges, payloads of 0 to
// 1469 bytes) against the limit of the link it runs on, a raw UDP ping-pong of
// the same sizes over the same veth pair, and where the rest of the time goes.
// Makes its own test bed; needs root.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testbed.h"
#include "diagnostics/lantest.h"
#include "lan_bench_runs.h"
#include "lan_cpu_clock.h"
#include "lan_echo_peer.h"
#include "lan_figures.h"
#include "lan_lantest.h"
#include "lan_netns.h"
#include "lan_ping.h"
#include "lan_station.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr int kNotRootStatus = 77;  // ctest's skip
constexpr int kInterruptedStatus = 130;

volatile std::sig_atomic_t interrupted = 0;

void on_stop_signal(int) {
    interrupted = 1;
}

void catch_stop_signals() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal_number, &action, nullptr);
}

struct Options {
    int repetitions = 9;        // of each in-process measurement
    int bench_repetitions = 3;  // of each whole bench run; 0 leaves them out
};

const char* const kUsage =
    "usage: lan-benchmark [--repetitions N] [--bench-repetitions M]\n"
    "  N: passes of each in-process measurement (default 9, 1 to 1000)\n"
    "  M: whole factorytest-run lan/version runs on the bench (default 3, 0 for none)\n"
    "Needs root: it makes its own station and appliance namespaces, and undoes them.\n"
    "Measures 1470 echo exchanges (payloads of 0 to 1469 bytes) each way:\n"
    "  a  one socket each side kept open: the limit of the link\n"
    "  b  a sending and a receiving socket made per exchange, as the appliance's link does\n"
    "  c  the appliance's lantest() against the raw echo socket\n"
    "  p  c with lantest's console on a pipe read by another thread, as on the bench\n"
    "  d  lantest() against diaghost in the station namespace\n"
    "  e, v  factorytest-run lan, and factorytest-run version, on the bench against diaghost\n"
    "Exit status: 0; 1 when a measurement failed or lantest did not pass; 2 usage;\n"
    "77 not root; 130 interrupted.\n";

bool parse_count(const char* text, int low, int high, int* out) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        return false;
    *out = static_cast<int>(value);
    return true;
}

bool parse_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        bool has_value = i + 1 < argc;
        if (name == "--repetitions" && has_value) {
            if (!parse_count(argv[++i], 1, 1000, &options->repetitions))
                return false;
        } else if (name == "--bench-repetitions" && has_value) {
            if (!parse_count(argv[++i], 0, 100, &options->bench_repetitions))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A measurement yet to be made; resends_seen when its resends can be counted.
lan::Measured named(const char* key, const char* label, int exchanges, bool resends_seen) {
    lan::Measured measured;
    measured.key = key;
    measured.label = label;
    measured.exchanges = exchanges;
    measured.resends = resends_seen ? 0 : -1;
    return measured;
}

// The in-process measurements, on a test bed of their own.
struct Passes {
    lan::Measured raw =
        named("a", "raw ping-pong, one socket each side kept open", ECHO_MAX_SIZE, true);
    lan::Measured per_exchange =
        named("b", "raw, a new socket pair per exchange (as the link)", ECHO_MAX_SIZE, true);
    lan::Measured own_code =
        named("c", "lantest() against the raw echo socket", ECHO_MAX_SIZE, true);
    lan::Measured piped =
        named("p", "c with the console on a pipe another thread reads", ECHO_MAX_SIZE, true);
    // diaghost's answers are not counted here, so neither are resends.
    lan::Measured station = named("d", "lantest() against diaghost", ECHO_MAX_SIZE, false);
};

// Reads the CPU seconds used so far by the station's side (-1: unreadable).
using CpuClock = std::function<double()>;

// Records the station's CPU time over one pass, from its reading before.
std::string record_station_cpu(const CpuClock& station_clock, double before, lan::Measured* into) {
    double after = station_clock();
    if (before < 0 || after < 0)
        return into->key + ": clock_gettime: the station's CPU clock cannot be read";
    into->station_cpu.push_back(after - before);
    return "";
}

// One raw pass from the appliance's namespace, recorded in into.
std::string raw_pass(const bench::Testbed& bed, lan::SocketUse use, const CpuClock& station_clock,
                     lan::Measured* into) {
    const double station_before = station_clock();
    lan::PingResult result;
    std::string entered = lan::run_in_netns(
        bed.appliance_ns[0], [&] { result = lan::ping_pong(use, bench::kStationAddress); });
    if (!entered.empty())
        return entered;
    if (!result.error.empty())
        return into->key + ": " + result.error;
    if (result.exchanges != ECHO_MAX_SIZE)
        return into->key + ": " + std::to_string(result.exchanges) + " exchanges";
    into->seconds.push_back(result.seconds);
    into->appliance_cpu.push_back(result.cpu_seconds);
    into->resends += result.resends;
    return record_station_cpu(station_clock, station_before, into);
}

// What lantest writes on its console when every size passes.
const std::string& expected_console() {
    static const std::string text = [] {
        std::string sizes = "\nStarting Send Test";
        for (int size = 0; size < ECHO_MAX_SIZE; ++size)
            sizes += std::to_string(size) + " ";
        return sizes;
    }();
    return text;
}

// One lantest pass, recorded in into; it must pass. With answered_echoes (the
// raw echo socket's count), every size must have been answered, and the
// answers beyond one per size are the resends.
std::string lantest_pass(const bench::Testbed& bed, const CpuClock& station_clock,
                         lan::Measured* into, const std::atomic<long>* answered_echoes,
                         lan::ConsoleSink console = lan::ConsoleSink::null_device) {
    const double station_before = station_clock();
    long echoes_before = answered_echoes != nullptr ? answered_echoes->load() : 0;
    lan::LantestRun run = lan::run_lantest(bed.appliance_ns[0], bench::kStationAddress,
                                           bench::appliance_address(0), console);
    if (!run.error.empty())
        return into->key + ": " + run.error;
    if (run.result != 0)
        return into->key + ": lantest did not pass (returned " + std::to_string(run.result) + ")";
    if (console == lan::ConsoleSink::pipe_reader && run.console != expected_console())
        return into->key + ": the console pipe carried " + std::to_string(run.console.size()) +
               " bytes, not lantest's " + std::to_string(expected_console().size());
    if (answered_echoes != nullptr) {
        long answered = answered_echoes->load() - echoes_before;
        if (answered < ECHO_MAX_SIZE)
            return into->key + ": the echo socket answered " + std::to_string(answered) +
                   " echoes, not " + std::to_string(ECHO_MAX_SIZE);
        into->resends += static_cast<int>(answered - ECHO_MAX_SIZE);
    }
    into->seconds.push_back(run.seconds);
    into->appliance_cpu.push_back(run.cpu_seconds);
    return record_station_cpu(station_clock, station_before, into);
}

// a, b and c against the raw echo socket, which is then closed to free port 8000.
std::string raw_echo_round(const bench::Testbed& bed, Passes* into) {
    lan::EchoPeer peer;
    if (std::string error = lan::start_echo_peer(peer, bed.station_ns); !error.empty())
        return "echo socket: " + error;
    const CpuClock echo_clock = [&peer] { return lan::thread_cpu_seconds(peer.loop); };
    std::string error = raw_pass(bed, lan::SocketUse::kept_open, echo_clock, &into->raw);
    if (error.empty())
        error = raw_pass(bed, lan::SocketUse::per_exchange, echo_clock, &into->per_exchange);
    if (error.empty())
        error = lantest_pass(bed, echo_clock, &into->own_code, &peer.echoes);
    if (error.empty())
        error = lantest_pass(bed, echo_clock, &into->piped, &peer.echoes,
                             lan::ConsoleSink::pipe_reader);
    lan::stop_echo_peer(peer);
    if (!error.empty())
        return error;
    if (!peer.error.empty())
        return "echo socket: " + peer.error;
    if (peer.malformed != 0)
        return "echo socket: " + std::to_string(peer.malformed.load()) + " malformed requests";
    return "";
}

// d against a diaghost started for it (its database kept in folder from
// round to round), stopped afterwards to free port 8000.
std::string station_round(const bench::Testbed& bed, const std::string& folder, Passes* into) {
    lan::StationProcess station;
    if (std::string error = lan::start_station(station, programs::diaghost, bed.station_ns, folder);
        !error.empty())
        return "diaghost: " + error;
    // A first request, untimed, so that lantest meets a station that has
    // answered before, as it does in the factory sequence.
    if (std::string error = lan::warm_up_link(bed.appliance_ns[0], bench::kStationAddress,
                                              bench::appliance_address(0));
        !error.empty())
        return "d: " + error + "; diaghost said: " + lan::station_log(station);
    const CpuClock station_clock = [&station] { return lan::process_cpu_seconds(station.pid); };
    if (std::string error = lantest_pass(bed, station_clock, &into->station, nullptr);
        !error.empty())
        return error + "; diaghost said: " + lan::station_log(station);
    int status = lan::stop_station(station);
    if (status != 0)
        return "diaghost: exit status " + std::to_string(status) + ": " + lan::station_log(station);
    return "";
}

std::string measure_in_process(const Options& options, Passes* passes) {
    bench::Testbed bed = bench::make_testbed(1);
    const testkit::TempFolder scratch("lan-benchmark");
    // The first round warms caches, neighbour tables and the allocator; it is
    // left out. Every round has one of each, so that a change in the machine's
    // speed falls on all of them alike and the rounds can be compared pairwise.
    Passes warm_up = *passes;
    for (int round = 0; round <= options.repetitions && !interrupted; ++round) {
        Passes* into = round == 0 ? &warm_up : passes;
        if (std::string error = raw_echo_round(bed, into); !error.empty())
            return error;
        if (std::string error = station_round(bed, scratch.path, into); !error.empty())
            return error;
    }
    return "";
}

struct BenchPasses {
    lan::Measured lan =
        named("e", "factorytest-run lan on the bench (whole run)", ECHO_MAX_SIZE, false);
    lan::Measured version = named("v", "factorytest-run version on the bench", 0, false);
};

std::string measure_on_bench(const Options& options, BenchPasses* passes) {
    const lan::BenchPrograms bench_programs{programs::diaghost, programs::factorytest_run};
    const testkit::TempFolder scratch("lan-benchmark-bench");
    for (int round = 0; round < options.bench_repetitions && !interrupted; ++round) {
        for (lan::Measured* measured : {&passes->lan, &passes->version}) {
            lan::BenchRun run = lan::run_on_bench(
                bench_programs, measured == &passes->lan ? "lan" : "version", scratch.path);
            if (!run.error.empty())
                return measured->key + ": " + run.error;
            measured->seconds.push_back(run.seconds);
        }
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fputs(kUsage, stderr);
        return kUsageStatus;
    }
    if (geteuid() != 0) {
        std::fputs("lan-benchmark: needs root for its network namespaces; skipped\n", stderr);
        return kNotRootStatus;
    }
    catch_stop_signals();
    const std::string load_before = load_average();

    Passes passes;
    BenchPasses bench_passes;
    std::string error;
    try {
        error = measure_in_process(options, &passes);
        if (error.empty() && options.bench_repetitions > 0 && !interrupted)
            error = measure_on_bench(options, &bench_passes);
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    if (interrupted) {
        std::fputs("lan-benchmark: interrupted; everything it made is undone\n", stderr);
        return kInterruptedStatus;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "lan-benchmark: %s\n", error.c_str());
        return 1;
    }

    std::printf(
        "LAN echo benchmark: %d sizes (0 to %d payload bytes) per run, %d runs each "
        "after one warm-up; %u CPUs; load average %s before, %s after\n\n",
        ECHO_MAX_SIZE, ECHO_MAX_SIZE - 1, options.repetitions, std::thread::hardware_concurrency(),
        load_before.c_str(), load_average().c_str());
    std::vector<lan::Measured> rows = {passes.raw, passes.per_exchange, passes.own_code,
                                       passes.piped, passes.station};
    std::vector<lan::Step> steps = {
        {&passes.raw, &passes.per_exchange, "socket set-up per exchange"},
        {&passes.per_exchange, &passes.own_code, "the appliance's own code"},
        {&passes.own_code, &passes.station, "the host's side (diaghost)"},
        {&passes.raw, &passes.station, "all of it"},
        {&passes.own_code, &passes.piped, "a console pipe (as the bench's)"},
    };
    if (options.bench_repetitions > 0) {
        rows.push_back(bench_passes.lan);
        rows.push_back(bench_passes.version);
        steps.push_back({&bench_passes.version, &bench_passes.lan, "the LAN part of a bench run"});
    }
    std::fputs(lan::figures_table(rows, passes.raw).c_str(), stdout);
    std::puts("\nwhere the time goes (median of the round-by-round differences):");
    std::fputs(lan::decomposition_table(steps).c_str(), stdout);
    std::printf("\nlantest passed in every run of c (%zu), p (%zu) and d (%zu)\n",
                passes.own_code.seconds.size(), passes.piped.seconds.size(),
                passes.station.seconds.size());
    return 0;
}
