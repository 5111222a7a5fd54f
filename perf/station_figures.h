#pragma once
// The station load benchmark's figures: whether a round of N units at once
// ended with every record correct, and what it measured (wall time, requests
// the station answered, its CPU time per request, reply times on the wire),
// with ratios against the single-unit baseline; and whether a round with the
// station killed outright lost anything it had answered. A round may have
// several stations sharing one database server: their figures are then
// taken together, with the server's CPU time.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common_figures.h"
#include "station_replies.h"

namespace station_load {

// What one round left: the bench's and the station's own reports.
struct RoundOutput {
    int units = 0;              // units asked for
    std::string station;        // the station's name; empty when it was given none
    int bench_exit = -1;        // ftbench's exit status
    double wall_seconds = 0;    // around the whole ftbench run
    std::string bench_output;   // what ftbench said (its standard error)
    nlohmann::json result;      // ftbench's result
    nlohmann::json records;     // `diaghost report --json`
    nlohmann::json stats;       // `diaghost --stats`
    CaptureFile capture;        // station-reply-clock's capture of the station's bridge
    std::string capture_error;  // why the capture could not be read; empty when it was
    std::string pool_listing;   // `diaghost pool` at the end
    std::string station_address = "198.18.0.1";
    bool station_restarted = false;  // a round with kills
    int kills = 0;                   // the kills restart-host reported
};

// The station's address in the bench's result (198.18.0.1 when it names none).
std::string station_address_of(const nlohmann::json& result);

// What is wrong with the round, one line each; empty when every unit passed,
// with a PASS record of its own, the address it was offered programmed into
// its own EEPROM, and no address given to two units, and the capture holds
// every request the station counted answered once on the wire.
std::vector<std::string> round_problems(const RoundOutput& round);

// One line of a `diaghost pool` listing.
struct PoolEntry {
    std::string address;
    std::string state;  // offered, programmed, failed
    std::string unit;
};

// The address lines of a `diaghost pool` listing, in its order.
std::vector<PoolEntry> pool_entries(const std::string& listing);

// What a round with the station killed and started again shows.
struct KillCheck {
    std::vector<std::string> problems;  // something answered that was lost, one line each
    int kills = 0;                      // kills restart-host reported
    int passed = 0;                     // runs that passed
    int lost_to_restarts = 0;           // runs failed on "requests never received": every
                                        // send of one request fell into a restart
    int addresses_answered = 0;         // MAC replies on the wire
    int messages_answered = 0;          // status messages answered on the wire
};

// Checks that nothing the station answered was lost to the kills: every unit
// has one record, PASS or failed only on requests that never arrived; a PASS
// holds the unit's EEPROM address; every address in an EEPROM is in the pool
// for that unit, no address in two units, "programmed" only where the unit
// holds it; every address answered on the wire is in the pool for the unit it
// went to, and went to one unit only; every status message answered on the
// wire is in the unit's record.
KillCheck check_kill_round(const RoundOutput& round);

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
    // First send on the wire to the first reply on the wire, operator questions left out.
    double reply_p50_ms = 0;
    double reply_p99_ms = 0;
    double reply_max_ms = 0;
    double question_p50_ms = 0;  // the operator questions' (answered at once)
    double question_max_ms = 0;
    double retransmits = 0;  // request sends after the first of each
    // The station's own request-read-to-reply-sent time from its figures; -1
    // when it does not report it.
    // With several stations, the largest of theirs.
    double service_p50_us = -1;
    double service_p99_us = -1;
    double service_max_us = -1;
    double stations = 1;  // stations in the round
    // Each station's requests over its own active span, summed: the rate
    // they would reach together were their spans the same (one station: its
    // requests per second).
    double summed_station_requests_per_second = 0;
    // The database server's CPU time (all its processes) per request; 0 for
    // a station's own SQLite file.
    double server_cpu_us_per_request = 0;
    double station_and_server_cpu_us_per_request = 0;  // the two above summed
};

// The names of Figures' fields with their units, for the JSON report, in one list.
struct FigureField {
    const char* name;
    double Figures::*field;
};
const std::vector<FigureField>& figure_fields();

using figures::ratio_text;
using figures::station_time_ms;

// The round's figures (from a round without problems).
Figures round_figures(const RoundOutput& round);

// What is wrong with a round of several stations at once, one line each
// (each station's lines start with its name): round_problems of each, and an
// address held by units of two stations, or recorded for units of two.
std::vector<std::string> stations_problems(const std::vector<RoundOutput>& stations);

// The figures of the stations of one round taken together (from a round
// without problems), the database server having used server_cpu_seconds of
// CPU time meanwhile: requests, resends and CPU time summed; requests per
// second over the span from the first frame on any station's wire to the last
// (one station: its own active span); reply times pooled; the stations'
// service times the largest of theirs.
Figures stations_figures(const std::vector<RoundOutput>& stations, double server_cpu_seconds);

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

// The reply times on the wire and the station's service time as a text table
// with a header ("-" for a service time the station does not report).
std::string reply_table(const std::vector<Row>& rows);

}  // namespace station_load
