/*
 * Carries out one measured benchmark run and gathers its numbers from two places. The bench runs
 * the program against diaghost and gives wall time, program time and process counts; then diaghost
 * is asked for its record of the last run, from which come the verdict and the stretches. The
 * bench must finish first, since the report reads the database that the run has just written. The
 * first failure ends the work with problem set and the later fields at their defaults.
 */
#include "sequence_run.h"

#include <nlohmann/json.hpp>
#include <regex>

#include "harness.h"
#include "posix/process.h"

namespace sequence {
namespace {

// The last lines of text, for messages.
std::string tail_of(const std::string& text) {
    return text.size() > 600 ? "..." + text.substr(text.size() - 600) : text;
}

// The repeats diaghost counted, from its closing line ("... 0 repeats ..."); -1
// without one.
int repeats_in(const std::string& host_messages) {
    // Takes the first digits that stand right before " repeats", so "3 runs, 0 repeats" gives 0.
    std::smatch found;
    static const std::regex repeats("([0-9]+) repeats");
    return std::regex_search(host_messages, found, repeats) ? std::stoi(found[1].str()) : -1;
}

}  // namespace

RunMeasure run_sequence(const RunSetting& setting, const std::string& program) {
    RunMeasure measure;
    testkit::BenchRequest request;
    request.program = program;
    request.program_args = setting.program_args;
    request.scenario_file = setting.scenario;
    // The bench splits the host's command at blanks.
    request.host = setting.diaghost + " --db " + setting.database + " --mac-pool " +
                   setting.mac_pool + " --runs 1 --answer yes --no-records --screen-file {screen}";
    const harness::TimedBenchRun run = harness::run_bench(request, setting.folder);
    measure.wall_seconds = run.seconds;
    const nlohmann::json& result = run.bench.result;
    if (!run.problem.empty()) {
        measure.problem =
            run.problem + (result.is_object() ? "\n" + tail_of(result.value("stdout", "")) : "");
        return measure;
    }
    for (const char* key : {"processes_started", "program_seconds", "program_cpu_seconds"}) {
        if (!result[key].is_number()) {
            measure.problem = std::string("the bench's result has no ") + key;
            return measure;
        }
    }
    measure.processes_started = result["processes_started"].get<double>();
    measure.program_seconds = result["program_seconds"].get<double>();
    measure.cpu_seconds = result["program_cpu_seconds"].get<double>();
    if (result["host"].is_object())
        measure.host_repeats = repeats_in(result["host"].value("stderr", ""));

    const os::ProcessOutput report = os::run_process(
        {setting.diaghost, "report", "--db", setting.database, "--run", "last", "--json", "-"});
    // With exceptions off, text that is not JSON gives a discarded value, which is no array and so
    // ends in the check below instead of a throw.
    nlohmann::json records = nlohmann::json::parse(report.out, nullptr, false);
    if (report.status != 0 || !records.is_array() || records.empty()) {
        measure.problem = "diaghost report exited " + std::to_string(report.status) + ": " +
                          tail_of(report.out + report.err);
        return measure;
    }
    // A record with a problem still has its stretches and time filled in, so callers must look at
    // problem before they count the run.
    const nlohmann::json& record = records.back();
    measure.problem = record_problem(record);
    measure.stretches = stretches_of(record);
    measure.recorded_ms = recorded_ms(record);
    return measure;
}

}  // namespace sequence
