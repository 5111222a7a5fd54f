// lan-benchmark: the appliance's LAN echo test (1470 exchanges, payloads of 0 to
// 1469 bytes) against two baselines of the same datagrams over the same veth
// pair and the same minimal echo peer: a raw UDP ping-pong (one socket each side
// kept open), and the socket floor (the two sockets the appliance's link opens,
// binds and closes per exchange, and nothing else); each also with both ends
// pinned to one core. Prints where the rest of the time goes; --json FILE writes
// the ratios. Makes its own test bed; needs root.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/lantest.h"
#include "harness.h"
#include "lan_bench_runs.h"
#include "lan_cpu_clock.h"
#include "lan_echo_peer.h"
#include "lan_figures.h"
#include "lan_lantest.h"
#include "lan_netns.h"
#include "lan_ping.h"
#include "lan_placement.h"
#include "lan_station.h"
#include "netns/testbed.h"
#include "run_conditions.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace {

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
    std::string json_path;      // where the report goes; empty: none
};

const char* const kUsage =
    "[--repetitions N] [--bench-repetitions M] [--json FILE]\n"
    "  N: passes of each in-process measurement (default 9, 1 to 1000)\n"
    "  M: whole factorytest-run lan/version runs on the bench (default 3, 0 for none)\n"
    "  FILE: the JSON report (ratios, and min/median/max of every figure)\n"
    "Needs root: it makes its own station and appliance namespaces, and undoes them.\n"
    "Measures 1470 echo exchanges (payloads of 0 to 1469 bytes) each way, against a\n"
    "minimal echo peer (one socket, every request sent straight back) unless named:\n"
    "  a  raw ping-pong: one socket each side kept open\n"
    "  b  socket floor: the appliance's link's two sockets opened, bound and closed per\n"
    "     exchange (same calls, same order), nothing else\n"
    "  c  the appliance's lantest()\n"
    "  d  lantest() against diaghost in the station namespace\n"
    "  a1, b1, c1, d1  a, b, c and d with both ends pinned to one core\n"
    "  e, v  factorytest-run lan, and factorytest-run version, on the bench against diaghost\n"
    "Exit status: 0; 1 when a measurement failed, lantest did not pass or the report\n"
    "could not be written; 2 usage; 77 not root; 130 interrupted.";

// A measurement yet to be made, with its report name; resends_seen when its
// resends can be counted.
lan::Measured named(const char* key, const char* name, const char* label, int exchanges,
                    bool resends_seen) {
    lan::Measured measured;
    measured.key = key;
    measured.name = name;
    measured.label = label;
    measured.exchanges = exchanges;
    measured.resends = resends_seen ? 0 : -1;
    return measured;
}

// The in-process measurements at one placement of the two ends.
struct PlacedPasses {
    lan::Measured raw;
    lan::Measured floor;
    lan::Measured own_code;
    lan::Measured station;
};

// The in-process measurements, on a test bed of their own.
struct Passes {
    PlacedPasses spread = {
        named("a", "raw_ping_pong", "raw ping-pong, one socket each side kept open", ECHO_MAX_SIZE,
              true),
        named("b", "socket_floor", "socket floor, the link's two sockets per exchange",
              ECHO_MAX_SIZE, true),
        named("c", "lantest_echo_peer", "lantest() against the echo peer", ECHO_MAX_SIZE, true),
        // diaghost's answers are not counted here, so neither are resends.
        named("d", "lantest_diaghost", "lantest() against diaghost", ECHO_MAX_SIZE, false),
    };
    PlacedPasses one_core = {
        named("a1", "raw_ping_pong_one_core", "a, both ends on one core", ECHO_MAX_SIZE, true),
        named("b1", "socket_floor_one_core", "b, both ends on one core", ECHO_MAX_SIZE, true),
        named("c1", "lantest_echo_peer_one_core", "c, both ends on one core", ECHO_MAX_SIZE, true),
        named("d1", "lantest_diaghost_one_core", "d, both ends on one core", ECHO_MAX_SIZE, false),
    };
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

// One raw pass from the appliance's namespace on cpu, recorded in into.
std::string raw_pass(const netns::Testbed& bed, lan::SocketUse use, int cpu,
                     const CpuClock& station_clock, lan::Measured* into) {
    const double station_before = station_clock();
    lan::PingResult result;
    std::string entered = lan::run_in_netns(
        bed.appliance_ns[0], [&] { result = lan::ping_pong(use, netns::kStationAddress); }, cpu);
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

// One lantest pass, recorded in into; it must pass. With answered_echoes (the
// raw echo socket's count), every size must have been answered, and the
// answers beyond one per size are the resends.
std::string lantest_pass(const netns::Testbed& bed, int cpu, const CpuClock& station_clock,
                         lan::Measured* into, const std::atomic<long>* answered_echoes) {
    const double station_before = station_clock();
    long echoes_before = answered_echoes != nullptr ? answered_echoes->load() : 0;
    lan::LantestRun run = lan::run_lantest(bed.appliance_ns[0], netns::kStationAddress,
                                           netns::appliance_address(0), cpu);
    if (!run.error.empty())
        return into->key + ": " + run.error;
    if (run.result != 0)
        return into->key + ": lantest did not pass (returned " + std::to_string(run.result) + ")";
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

// a, b and c against the echo peer with its thread placed on cpu.
std::string echo_peer_passes(const netns::Testbed& bed, lan::EchoPeer& peer, int cpu,
                             PlacedPasses* into) {
    if (std::string error = lan::place_thread(peer.loop.native_handle(), cpu); !error.empty())
        return "echo peer: " + error;
    const CpuClock echo_clock = [&peer] { return lan::thread_cpu_seconds(peer.loop); };
    std::string error = raw_pass(bed, lan::SocketUse::kept_open, cpu, echo_clock, &into->raw);
    if (error.empty())
        error = raw_pass(bed, lan::SocketUse::per_exchange, cpu, echo_clock, &into->floor);
    if (error.empty())
        error = lantest_pass(bed, cpu, echo_clock, &into->own_code, &peer.echoes);
    return error;
}

// a, b and c, then a1, b1 and c1 on one_cpu, against the echo peer, which
// is then closed to free port 8000.
std::string raw_echo_round(const netns::Testbed& bed, int one_cpu, Passes* into) {
    lan::EchoPeer peer;
    if (std::string error = lan::start_echo_peer(peer, bed.station_ns); !error.empty())
        return "echo peer: " + error;
    std::string error = echo_peer_passes(bed, peer, lan::kAnyCpu, &into->spread);
    if (error.empty())
        error = echo_peer_passes(bed, peer, one_cpu, &into->one_core);
    lan::stop_echo_peer(peer);
    if (!error.empty())
        return error;
    if (!peer.error.empty())
        return "echo peer: " + peer.error;
    if (peer.malformed != 0)
        return "echo peer: " + std::to_string(peer.malformed.load()) + " malformed requests";
    return "";
}

// d, then d1 with both ends on one_cpu, against a diaghost started for them
// (its database kept in folder from round to round), stopped afterwards to
// free port 8000.
std::string station_round(const netns::Testbed& bed, const std::string& folder, int one_cpu,
                          Passes* into) {
    lan::StationProcess station;
    if (std::string error = lan::start_station(station, programs::diaghost, bed.station_ns, folder);
        !error.empty())
        return "diaghost: " + error;
    // A first request, untimed, so that lantest meets a station that has
    // answered before, as it does in the factory sequence.
    if (std::string error = lan::warm_up_link(bed.appliance_ns[0], netns::kStationAddress,
                                              netns::appliance_address(0));
        !error.empty())
        return "d: " + error + "; diaghost said: " + lan::station_log(station);
    const CpuClock station_clock = [&station] { return lan::process_cpu_seconds(station.pid); };
    for (int cpu : {lan::kAnyCpu, one_cpu}) {
        if (std::string error = lan::place_process(station.pid, cpu); !error.empty())
            return "diaghost: " + error;
        lan::Measured* measured =
            cpu == lan::kAnyCpu ? &into->spread.station : &into->one_core.station;
        if (std::string error = lantest_pass(bed, cpu, station_clock, measured, nullptr);
            !error.empty())
            return error + "; diaghost said: " + lan::station_log(station);
    }
    int status = lan::stop_station(station);
    if (status != 0)
        return "diaghost: exit status " + std::to_string(status) + ": " + lan::station_log(station);
    return "";
}

std::string measure_in_process(const Options& options, int one_cpu, Passes* passes) {
    netns::Testbed bed = netns::make_testbed(1);
    const testkit::TempFolder scratch("lan-benchmark");
    // The first round warms caches, neighbour tables and the allocator; it is
    // left out. Every round has one of each, so that a change in the machine's
    // speed falls on all of them alike and the rounds can be compared pairwise.
    Passes warm_up = *passes;
    for (int round = 0; round <= options.repetitions && !interrupted; ++round) {
        Passes* into = round == 0 ? &warm_up : passes;
        if (std::string error = raw_echo_round(bed, one_cpu, into); !error.empty())
            return error;
        if (std::string error = station_round(bed, scratch.path, one_cpu, into); !error.empty())
            return error;
    }
    return "";
}

struct BenchPasses {
    lan::Measured lan = named("e", "bench_run_lan", "factorytest-run lan on the bench (whole run)",
                              ECHO_MAX_SIZE, false);
    lan::Measured version =
        named("v", "bench_run_version", "factorytest-run version on the bench", 0, false);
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

// A ratio of one measurement to another, at both placements: the report's key
// (the one-core key adds "_one_core") and the printed line.
struct RatioRow {
    const char* key;
    const char* text;
    lan::Measured PlacedPasses::*later;
    lan::Measured PlacedPasses::*earlier;
};

const RatioRow kRatioRows[] = {
    {"lantest_over_socket_floor", "lantest / socket floor (goal: at most 1.15)",
     &PlacedPasses::own_code, &PlacedPasses::floor},
    {"lantest_over_raw_ping_pong", "lantest / raw ping-pong", &PlacedPasses::own_code,
     &PlacedPasses::raw},
    {"lantest_diaghost_over_socket_floor", "lantest against diaghost / socket floor",
     &PlacedPasses::station, &PlacedPasses::floor},
    {"lantest_diaghost_over_raw_ping_pong", "lantest against diaghost / raw ping-pong",
     &PlacedPasses::station, &PlacedPasses::raw},
    {"socket_floor_over_raw_ping_pong", "socket floor / raw ping-pong", &PlacedPasses::floor,
     &PlacedPasses::raw},
};

nlohmann::json ratios_json(const Passes& passes) {
    nlohmann::json ratios = nlohmann::json::object();
    for (const RatioRow& row : kRatioRows) {
        ratios[row.key] =
            lan::ratio_of((passes.spread.*row.later).seconds, (passes.spread.*row.earlier).seconds);
        ratios[std::string(row.key) + "_one_core"] = lan::ratio_of(
            (passes.one_core.*row.later).seconds, (passes.one_core.*row.earlier).seconds);
    }
    ratios["raw_ping_pong_over_raw_ping_pong_one_core"] =
        lan::ratio_of(passes.spread.raw.seconds, passes.one_core.raw.seconds);
    return ratios;
}

void print_ratios(const nlohmann::json& ratios) {
    std::printf("\n%-50s %9s %9s\n", "ratios (median of the round-by-round ratios)", "default",
                "one core");
    for (const RatioRow& row : kRatioRows)
        std::printf("  %-48s %9.2f %9.2f\n", row.text, ratios[row.key].get<double>(),
                    ratios[std::string(row.key) + "_one_core"].get<double>());
}

// The benchmark; its exit status.
int run_benchmark(const Options& options) {
    catch_stop_signals();
    const std::string conditions = harness::conditions();
    const int one_cpu = lan::one_core_cpu();
    if (one_cpu < 0) {
        std::fputs("lan-benchmark: sched_getaffinity: this process's CPUs are unknown\n", stderr);
        return 1;
    }

    Passes passes;
    BenchPasses bench_passes;
    std::string error;
    try {
        error = measure_in_process(options, one_cpu, &passes);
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
        "after one warm-up\n%s at the start, %s at the end; a1-d1 on %s\n\n",
        ECHO_MAX_SIZE, ECHO_MAX_SIZE - 1, options.repetitions, conditions.c_str(),
        figures::load_average().c_str(), lan::placement_text(one_cpu).c_str());
    const PlacedPasses& spread = passes.spread;
    const PlacedPasses& one_core = passes.one_core;
    std::vector<lan::Measured> rows = {spread.raw, spread.floor, spread.own_code, spread.station};
    std::vector<lan::Step> steps = {
        {&spread.raw, &spread.floor, "socket set-up per exchange"},
        {&spread.floor, &spread.own_code, "the appliance's own code"},
        {&spread.own_code, &spread.station, "the host's side (diaghost)"},
        {&spread.raw, &spread.station, "all of it"},
        {&one_core.raw, &one_core.floor, "socket set-up per exchange, one core"},
        {&one_core.floor, &one_core.own_code, "the appliance's own code, one core"},
        {&one_core.own_code, &one_core.station, "the host's side (diaghost), one core"},
        {&one_core.raw, &spread.raw, "a second processor woken (raw)"},
    };
    if (options.bench_repetitions > 0) {
        rows.push_back(bench_passes.lan);
        rows.push_back(bench_passes.version);
        steps.push_back({&bench_passes.version, &bench_passes.lan, "the LAN part of a bench run"});
    }
    const std::vector<lan::Measured> one_core_rows = {one_core.raw, one_core.floor,
                                                      one_core.own_code, one_core.station};
    std::puts("default placement (ratio against a):");
    std::fputs(lan::figures_table(rows, spread.raw).c_str(), stdout);
    std::printf("\nboth ends on %s (ratio against a1):\n", lan::placement_text(one_cpu).c_str());
    std::fputs(lan::figures_table(one_core_rows, one_core.raw).c_str(), stdout);
    const nlohmann::json ratios = ratios_json(passes);
    print_ratios(ratios);
    std::puts("\nwhere the time goes (median of the round-by-round differences):");
    std::fputs(lan::decomposition_table(steps).c_str(), stdout);
    std::printf("\nlantest passed in every run of c (%zu), d (%zu), c1 (%zu) and d1 (%zu)\n",
                spread.own_code.seconds.size(), spread.station.seconds.size(),
                one_core.own_code.seconds.size(), one_core.station.seconds.size());
    if (!options.json_path.empty()) {
        rows.insert(rows.end(), one_core_rows.begin(), one_core_rows.end());
        nlohmann::json report_figures = lan::figures_json(rows);
        report_figures["one_core_cpu"] = one_cpu;
        if (!figures::write_json_report(options.json_path, "lan-benchmark", ratios, report_figures))
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    return harness::main_of(
        {"lan-benchmark",
         {harness::number("--repetitions", 1, 1000, &options.repetitions),
          harness::number("--bench-repetitions", 0, 100, &options.bench_repetitions),
          harness::json_report(&options.json_path)},
         kUsage,
         true},
        argc, argv, [&] { return run_benchmark(options); });
}
