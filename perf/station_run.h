#pragma once
// One round of the station load benchmark: N unprogrammed units at once on the
// bench running the unattended factory sequence against one diaghost (answering
// yes, a MAC pool of its own, its load figures written at its end).

#include <string>

#include "station_figures.h"

namespace station_load {

struct RoundSetting {
    std::string diaghost;     // the station program
    std::string factorytest;  // the appliance program
    std::string folder;       // a fresh folder for this round, without blanks
    std::string database;     // the station's database; empty: station.db in folder
    int units = 1;
    // Each unit starts once the one before has discovered the station (its
    // discovery would take another unit's broadcast for the answer); false:
    // all start together.
    bool one_after_another = true;
    int time_limit = 300;  // seconds, a guard against a hanging run
};

// Runs the round and reads back what the bench and the station reported.
// Throws std::runtime_error naming what could not be done.
RoundOutput run_round(const RoundSetting& setting);

}  // namespace station_load
