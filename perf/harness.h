#pragma once
// What every benchmark program is made of besides its measurement: its
// options and its main (usage, root, what it throws), its repeated runs
// (alternating ways, timed bench runs) and their spreads, the build and load
// it ran under, and its JSON report (write_json_report in run_conditions.h).

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_client.h"
#include "common_figures.h"

namespace harness {

constexpr int kUsageStatus = 2;
constexpr int kSkipStatus = 77;  // ctest's skip: not root

// One option: its name ("--mib"), the word its value is shown as in the usage
// ("N"; empty for a flag, which takes no value) and what takes the value:
// false when the option does not accept it.
struct Option {
    std::string name;
    std::string value;
    std::function<bool(const std::string&)> take;
};

// A whole decimal number in low..high.
Option number(const std::string& name, long low, long high, int* out);
Option number(const std::string& name, long low, long high, long* out);
// Any text but the empty one.
Option text(const std::string& name, const std::string& value, std::string* out);
// A flag: sets out to true.
Option flag(const std::string& name, bool* out);
// --json FILE: where the report goes.
Option json_report(std::string* out);

// Thrown by a program's checks or body for options that do not go together:
// main_of says why, then the usage, and exits 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A benchmark program: its name, its options, the usage shown after its name
// (empty: made from the options), whether it needs root, and where the words
// after "--" go (null: it takes none).
struct Program {
    std::string name;
    std::vector<Option> options;
    std::string usage = {};
    bool needs_root = false;
    std::vector<std::string>* command = nullptr;
};

// Reads argv by program's options (in any order, the last of one counting), then runs
// body: exit status 2 with the usage for an option it does not take, 77 when
// it needs root and is not run so, 1 with the message for what body throws,
// else body's own. --help alone prints the usage.
int main_of(const Program& program, int argc, char** argv, const std::function<int()>& body);

// Runs each of ways once a run, runs times, the way that goes first turning
// round from run to run so that none always follows another; stops at the
// first measure that returns false. measure(run, way); true when all ran.
bool alternating(int runs, int ways, const std::function<bool(int run, int way)>& measure);

// One ftbench run of a benchmark's, timed around the whole of it (set-up and
// tear-down included).
// NOLINTNEXTLINE(bugprone-exception-escape): json's move throws only for a value it never holds
struct TimedBenchRun {
    testkit::BenchRun bench;
    double seconds = 0;
    std::string problem;  // empty: ftbench exited 0 and wrote a result
};

// Runs request on the bench with folder as its scratch; what went wrong is
// said in problem (ftbench could not run, exited other than 0, no result).
TimedBenchRun run_bench(const testkit::BenchRequest& request, const std::string& folder);

// {"min", "median", "max"} of a spread, as every report writes it.
nlohmann::json spread_json(const figures::Spread& spread);
nlohmann::json spread_json(const std::vector<double>& values);

// "build RelWithDebInfo (GNU 12.2.0, -O2 -g -DNDEBUG); 15 CPUs; load average
// 1.4": what every benchmark prints at its start (the load again at its end).
std::string conditions();

}  // namespace harness
