// device-request-benchmark [--count N] [--repetitions R] [--json FILE]
// The appliance's device requests answered by the bench's supervisor: probe-ioctl
// "time N" on the bench, with the seccomp listener and with the LD_PRELOAD
// fallback (--devices preload), R runs of each, alternating. Each run times N
// LED-mask reads against N one-byte pipe round trips with a forked child in
// the same sandbox (where the scheduler puts them, on one CPU, on two CPUs), in
// alternating blocks. Prints the figures and the ratios ioctl / pipe round trip;
// --json FILE writes them. Every request must succeed, else it says which run
// failed and exits 1. Root only (the bench makes namespaces): exits 77 otherwise.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_client.h"
#include "harness.h"
#include "run_conditions.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace {

struct Options {
    long count = 20000;
    int repetitions = 5;
    std::string json_path;
};

// What the probe times, by its line's first word, with the report's name.
struct Timed {
    const char* line;  // the probe's line: "time", "pipe", ...
    const char* name;  // the figure's name: "ioctl_us", ...
    const char* text;  // the printed row
};

const Timed kTimed[] = {
    {"time", "ioctl_us", "LED-mask read (ioctl), us"},
    {"pipe", "pipe_round_trip_us", "pipe round trip, anywhere, us"},
    {"pipe-one-cpu", "pipe_round_trip_one_cpu_us", "pipe round trip, one CPU, us"},
    {"pipe-two-cpus", "pipe_round_trip_two_cpus_us", "pipe round trip, two CPUs, us"},
};

// The ratios of the ioctl to each round trip, with the report's name.
struct Ratio {
    const char* pipe_line;
    const char* name;  // the mode is appended: "_seccomp", "_preload"
    const char* text;
};

const Ratio kRatios[] = {
    {"pipe", "ioctl_over_pipe_round_trip", "ioctl / pipe round trip (anywhere)"},
    {"pipe-one-cpu", "ioctl_over_pipe_round_trip_one_cpu", "ioctl / pipe round trip, one CPU"},
    {"pipe-two-cpus", "ioctl_over_pipe_round_trip_two_cpus", "ioctl / pipe round trip, two CPUs"},
};

// One way of answering the requests, and what its runs measured.
struct Mode {
    const char* name;                                   // the bench's --devices value
    std::map<std::string, std::vector<double>> us;      // by the probe's line
    std::map<std::string, std::vector<double>> ratios;  // by kRatios' pipe_line
};

// The number after "NAME=" in line; nullopt when there is none.
std::optional<double> field_value(const std::string& line, const std::string& name) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos)
        return std::nullopt;
    const char* text = line.c_str() + at + name.size() + 2;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || end == text)
        return std::nullopt;
    return value;
}

// The microseconds of each timed line of one run's output, checked: every line
// there, with the count asked for and no failures. Returns "" or what is wrong.
std::string read_probe_output(const std::string& output, long count,
                              std::map<std::string, double>* us) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const std::string word = line.substr(0, line.find(' '));
        const std::optional<double> seen_count = field_value(line, "count");
        const std::optional<double> failures = field_value(line, "failures");
        const std::optional<double> each = field_value(line, "microseconds_each");
        if (!seen_count || !failures || !each)
            continue;
        if (*seen_count != static_cast<double>(count))
            return "\"" + line + "\": not the count of " + std::to_string(count);
        if (*failures != 0)
            return "\"" + line + "\": requests failed";
        (*us)[word] = *each;
    }
    for (const Timed& timed : kTimed) {
        if (us->count(timed.line) == 0)
            return std::string("no \"") + timed.line + " count=...\" line in: " + output;
    }
    return "";
}

// One run of the probe on the bench with mode's answering, added to mode.
std::string run_probe(const Options& options, const std::string& folder, Mode* mode) {
    testkit::BenchRequest request;
    request.program = std::string(programs::bench_probes) + "/probe-ioctl";
    request.program_args = {"time", std::to_string(options.count)};
    request.bench_options = {"--devices", mode->name};
    request.time_limit = 0;
    const harness::TimedBenchRun run = harness::run_bench(request, folder);
    if (!run.problem.empty())
        return run.problem;
    const nlohmann::json& result = run.bench.result;
    const std::string emulation = result["bench"].value("device_emulation", "");
    if (emulation != mode->name)
        return "the bench answered with " + emulation + ", not " + mode->name + ": " +
               result["bench"].value("device_emulation_problem", "");
    const size_t answered = result.value("ioctls", nlohmann::json::array()).size();
    if (answered != static_cast<size_t>(options.count))
        return "the bench answered " + std::to_string(answered) + " requests, not " +
               std::to_string(options.count);
    std::map<std::string, double> us;
    if (std::string problem = read_probe_output(result.value("stdout", ""), options.count, &us);
        !problem.empty())
        return "probe-ioctl: " + problem;
    for (const auto& [line, each] : us)
        mode->us[line].push_back(each);
    for (const Ratio& ratio : kRatios)
        mode->ratios[ratio.pipe_line].push_back(
            us.at(ratio.pipe_line) > 0 ? us.at("time") / us.at(ratio.pipe_line) : 0);
    return "";
}

std::string spread_text(const std::vector<double>& values) {
    figures::Spread s = figures::spread_of(values);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", s.median, s.low, s.high);
    return text;
}

// The benchmark; its exit status.
int run_benchmark(const Options& options) {
    const testkit::TempFolder folder("device-request-benchmark");
    const std::string conditions = harness::conditions();
    Mode modes[] = {{"seccomp", {}, {}}, {"preload", {}, {}}};
    const bool all_ran = harness::alternating(options.repetitions, 2, [&](int run, int way) {
        Mode& mode = modes[way];
        const std::string problem = run_probe(options, folder.path, &mode);
        if (!problem.empty())
            std::fprintf(stderr, "device-request-benchmark: run %d with %s: %s\n", run + 1,
                         mode.name, problem.c_str());
        return problem.empty();
    });
    if (!all_ran)
        return 1;

    std::printf(
        "Device requests answered by the bench's supervisor: probe-ioctl time %ld on the bench,\n"
        "%d runs with each way of answering, alternating; the pipe round trips (one byte to a\n"
        "forked child and back, same count) in alternating blocks with the requests\n"
        "%s at the start, %s at the end; every request succeeded\n\n",
        options.count, options.repetitions, conditions.c_str(), figures::load_average().c_str());
    std::printf("%-36s %-26s %-26s\n", "median [range] over the runs", "seccomp", "preload");
    nlohmann::json report_figures = nlohmann::json::object();
    for (const Timed& timed : kTimed) {
        std::printf("%-36s %-26s %-26s\n", timed.text, spread_text(modes[0].us[timed.line]).c_str(),
                    spread_text(modes[1].us[timed.line]).c_str());
        for (const Mode& mode : modes)
            report_figures[std::string(timed.name) + "_" + mode.name] =
                harness::spread_json(mode.us.at(timed.line));
    }
    nlohmann::json ratios = nlohmann::json::object();
    for (const Ratio& ratio : kRatios) {
        std::printf("%-36s %-26s %-26s\n", ratio.text,
                    spread_text(modes[0].ratios[ratio.pipe_line]).c_str(),
                    spread_text(modes[1].ratios[ratio.pipe_line]).c_str());
        for (const Mode& mode : modes)
            ratios[std::string(ratio.name) + "_" + mode.name] =
                figures::spread_of(mode.ratios.at(ratio.pipe_line)).median;
    }
    std::printf(
        "\nioctl: the probe's LED-mask read, trapped and answered by the supervisor, a process\n"
        "outside the sandbox. pipe round trip: the least a request answered by another process\n"
        "costs; anywhere: where the scheduler puts the two, one CPU and two CPUs: both pinned.\n"
        "The ratios are the medians of each run's ratio.\n");
    if (!options.json_path.empty() &&
        !figures::write_json_report(options.json_path, "device-request-benchmark", ratios,
                                    report_figures))
        return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    return harness::main_of({"device-request-benchmark",
                             {harness::number("--count", 1, 1000000, &options.count),
                              harness::number("--repetitions", 1, 100, &options.repetitions),
                              harness::json_report(&options.json_path)},
                             "[--count N (1-1000000, default 20000)] [--repetitions R (1-100, "
                             "default 5)] [--json FILE]",
                             true},
                            argc, argv, [&] { return run_benchmark(options); });
}
