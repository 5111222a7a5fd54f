#pragma once
// One round of the station load benchmark: N unprogrammed units at once on the
// bench running the unattended factory sequence against one diaghost (answering
// yes, a MAC pool of its own, its load figures written at its end), run by
// station-reply-clock, which captures the station's datagrams on the bridge,
// through restart-host when the station is pinned to a CPU or killed outright
// and started again.

#include <string>

#include "bench_client.h"
#include "station_figures.h"

namespace station_load {

// The MAC pool every station of the benchmark serves: 255 addresses.
constexpr const char* kStationMacPool = "02:00:5e:00:53:01-02:00:5e:00:53:ff";
constexpr int kStationMacPoolSize = 255;

struct RoundSetting {
    std::string diaghost;      // the station program
    std::string factorytest;   // the appliance program
    std::string folder;        // a fresh folder for this round, without blanks
    std::string database;      // the station's database (a path or a postgresql:// URI);
                               // empty: station.db in folder
    std::string station_name;  // diaghost's --station; empty: none given
    int units = 1;
    int time_limit = 300;      // seconds, a guard against a hanging run
    std::string reply_clock;   // station-reply-clock
    std::string restart_host;  // restart-host
    int station_cpu = -1;      // the CPU the station runs on; -1: wherever
    // Kills of the station (SIGKILL, started again at once on the same
    // database), each kill_min_ms to kill_max_ms after it first served a unit
    // or the restart before; 0: none, the station stops after the units' runs.
    int kills = 0;
    long kill_min_ms = 0;
    long kill_max_ms = 0;
    unsigned long seed = 1;
};

// A round's bench run, before its reports are read.
// NOLINTNEXTLINE(bugprone-exception-escape): json's move throws only for a value it never holds
struct BenchedRound {
    testkit::BenchRun bench_run;
    double wall_seconds = 0;  // around the whole ftbench run
};

// Runs the round's bench (the units and the station) to its end. Throws
// std::runtime_error naming what could not be done.
BenchedRound run_bench(const RoundSetting& setting);

// Reads back what the bench and the station reported (the station's records
// and pool through `diaghost report` and `diaghost pool`; its own records
// only when it has a name).
RoundOutput read_round(const RoundSetting& setting, const BenchedRound& benched);

// run_bench, then read_round.
RoundOutput run_round(const RoundSetting& setting);

}  // namespace station_load
