#pragma once
// The LAN echo benchmark's figures: repetitions of one way of making the 1470
// echo exchanges, summed up as median and range, the table that sets each
// against a baseline, and the report's figures.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common_figures.h"

namespace lan {

// One way of making the exchanges, and the seconds each repetition took.
struct Measured {
    std::string key;    // short label used in the decomposition, e.g. "a"
    std::string label;  // what was measured
    std::string name;   // its name in the JSON report, e.g. "raw_ping_pong"
    int exchanges = 0;  // exchanges per repetition; 0 for a run without echoes
    std::vector<double> seconds;
    std::vector<double> appliance_cpu;  // CPU seconds of the appliance's side, per repetition
    std::vector<double> station_cpu;    // and of the station's side; empty when not measured
    int resends = 0;  // requests sent again in those repetitions; -1 when not seen
};

using figures::Spread;
using figures::spread_of;

// How much values is against baseline: with as many of each (the same rounds),
// the median of the ratios round by round, which a machine whose speed drifts
// from round to round leaves alone; else the ratio of the medians. 0 when
// baseline's median is 0.
double ratio_of(const std::vector<double>& values, const std::vector<double>& baseline);

// How much later is beyond earlier: the median of the differences round by
// round with as many of each, else the difference of the medians.
double difference_of(const std::vector<double>& later, const std::vector<double>& earlier);

// A table row for each measurement: ms per repetition (median, range), us per
// exchange ("-" without exchanges), the ratio against baseline (ratio_of),
// each side's median CPU time per exchange ("-" when not measured),
// and the resends ("-" when not seen).
std::string figures_table(const std::vector<Measured>& rows, const Measured& baseline);

// The report's figures of each measurement: "NAME_us_per_exchange" (or
// "NAME_ms" without exchanges) and, when measured, "NAME_unit_cpu_us_per_exchange"
// and "NAME_host_cpu_us_per_exchange", each {"min", "median", "max"}.
nlohmann::json figures_json(const std::vector<Measured>& rows);

// One line per step from one measurement to the next: their difference_of in
// ms per repetition and in us per exchange of the later one (wall time, then
// each side's CPU time when both have it), named by what it is.
struct Step {
    const Measured* from;
    const Measured* to;
    std::string meaning;  // e.g. "socket set-up per exchange"
};
std::string decomposition_table(const std::vector<Step>& steps);

}  // namespace lan
