#pragma once
// One unattended factory sequence on the bench against diaghost, measured:
// wall time around the whole bench run, the program's own time and the
// processes it started (from the bench's result), and the station's record.

#include <string>
#include <vector>

#include "sequence_figures.h"

namespace sequence {

// What stays the same from run to run.
struct RunSetting {
    std::string diaghost;                   // the station program
    std::string scenario;                   // the unit's scenario file
    std::string folder;                     // a folder of this benchmark's own, without blanks
    std::string database;                   // the station's database (in folder)
    std::string mac_pool;                   // FIRST-LAST
    std::vector<std::string> program_args;  // after the program's path
};

struct RunMeasure {
    std::string problem;             // why the run does not count ("" when it passed)
    double wall_seconds = 0;         // around the whole ftbench run
    double program_seconds = 0;      // the launcher's fork of the program to its end
    double cpu_seconds = 0;          // CPU time of the program and the children it waited for
    double processes_started = 0;    // pids given out in the sandbox meanwhile
    int host_repeats = -1;           // requests the station saw again (a unit's resend); -1 unknown
    std::vector<Stretch> stretches;  // of the station's record of the run
    double recorded_ms = -1;         // its first message to its last
};

// Runs program (a path) with the setting's arguments once on the bench against
// diaghost answering yes (and writing the screen file the video service reads),
// and
// checks that it passed: the bench and the program exit 0 and the station's
// last record is a PASS ended by the unit's end marker.
RunMeasure run_sequence(const RunSetting& setting, const std::string& program);

}  // namespace sequence
