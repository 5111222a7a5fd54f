#pragma once
// The station load benchmark's figures: whether a round of N units at once
// ended with every record correct, and what it measured (wall time, requests
// the station answered, its CPU time per request), with ratios against the
// single-unit baseline.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common_figures.h"

namespace station_load {

// What one round left: the bench's and the station's own reports.
struct RoundOutput {
    int units = 0;             // units asked for
    int bench_exit = -1;       // ftbench's exit status
    double wall_seconds = 0;   // around the whole ftbench run
    std::string bench_output;  // what ftbench said (its standard error)
    nlohmann::json result;     // ftbench's result
    nlohmann::json records;    // `diaghost report --json`
    nlohmann::json stats;      // `diaghost --stats`
};

// What is wrong with the round, one line each; empty when every unit passed,
// with a PASS record of its own, the address it was offered programmed into
// its own EEPROM, and no address given to two units.
std::vector<std::string> round_problems(const RoundOutput& round);

struct Figures {
    double wall_seconds = 0;         // the whole bench run: set-up, units, tear-down
    double bench_seconds = 0;        // of it, outside the station's serving: the bench's
                                     // namespaces, folders and sandboxes' set-up and tear-down
    double active_seconds = 0;       // the station's first request to its last
    double requests = 0;             // new requests the station answered
    double repeats = 0;              // resends it recognised
    double requests_per_second = 0;  // requests over the active span
    double cpu_us_per_request = 0;   // the station's user + system time per request
    double station_busy = 0;         // the station's CPU time over the active span (0 to 1)
    double units_at_once = 0;  // the units' records (banner to end) summed, over the active span
};

using figures::ratio_text;
using figures::station_time_ms;

// The round's figures (from a round without problems).
Figures round_figures(const RoundOutput& round);

// The median of values (the mean of the middle two for an even count); 0 for none.
double median_of(std::vector<double> values);

// Each figure's median over the rounds.
Figures median_figures(const std::vector<Figures>& rounds);

// One row per unit count; the first row is the baseline for the ratios.
struct Row {
    int units = 0;
    Figures figures;
};

// The figures as a text table with a header, and the ratios against the first row.
std::string figures_table(const std::vector<Row>& rows);

}  // namespace station_load
