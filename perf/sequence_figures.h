#pragma once
// The factory sequence benchmark's figures: spreads of the runs' times and
// counts, and where a run's time went, read from the station's record of it.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common_figures.h"

namespace sequence {

using figures::ratio_text;
using figures::Spread;
using figures::spread_of;
using figures::station_time_ms;

// One stretch of a run between two messages the station recorded: named by
// the message that ends it (its text up to a colon, at most 32 characters).
struct Stretch {
    std::string name;
    double ms = 0;
};

// The stretches of a station record (an element of `diaghost report --json`):
// from its first message to each next one, in order. Empty when the record
// has no usable times.
std::vector<Stretch> stretches_of(const nlohmann::json& record);

// Milliseconds from the record's first message to its last; -1 without times.
double recorded_ms(const nlohmann::json& record);

// Why the record is not of a passing run ("" when it is): a verdict other than
// PASS, or an end other than the unit's end marker.
std::string record_problem(const nlohmann::json& record);

// Text of a spread with the given decimals: "12.3 [11.0-15.2]".
std::string spread_text(const Spread& spread, int decimals);

}  // namespace sequence
