// sequence-benchmark [--runs R] [--tests "NAME..."]
//                    [--db-folder DIR] [--json FILE]
// The whole unattended factory sequence on the bench against diaghost
// (answering yes, a MAC pool of its own), R times each for factorytest (its
// fixed commands through /bin/sh) and factorytest-exec (the same commands
// exec'd), alternating; prints the wall time, the program's own time, its CPU
// time and the processes started, with the ratios exec/shell, and where the
// program's time goes. With --tests, factorytest-run and factorytest-run-exec
// run the named tests instead (e.g. "flash video"). The station's database is
// made in DIR (default /tmp; /dev/shm takes the disk's flushes out). --json FILE
// writes the ratios exec/shell and min/median/max of every figure. Every run
// must pass, else it says which did not and exits 1. Root only (the bench
// makes namespaces): exits 77 otherwise.

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "run_conditions.h"
#include "sequence_figures.h"
#include "sequence_run.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace {

constexpr int kMaxRuns = 100;  // two addresses a run from a pool of 255
constexpr const char* kMacPool = "02:00:5e:00:53:01-02:00:5e:00:53:ff";

struct Options {
    int runs = 10;
    std::string scenario = SEQUENCE_UNIT_SCENARIO;
    std::vector<std::string> tests;  // empty: the factory sequence itself
    std::string db_folder = "/tmp";  // where the station's database is made
    std::string json_path;           // where the report goes; empty: none
};

std::vector<std::string> words_of(const std::string& text) {
    std::istringstream words(text);
    std::vector<std::string> list;
    for (std::string word; words >> word;)
        list.push_back(word);
    return list;
}

using figures::load_average;
using testkit::TempFolder;

struct Variant {
    const char* name;
    const char* program;
    std::vector<sequence::RunMeasure> runs;
};

std::vector<double> figure_of(const Variant& variant,
                              double (*figure)(const sequence::RunMeasure&)) {
    std::vector<double> values;
    for (const auto& run : variant.runs)
        values.push_back(figure(run));
    return values;
}

// One figure of a run, as a table row and under its name in the report
// ("exec_over_shell_NAME" for the ratio, "NAME_shell" and "NAME_exec" for the
// figures).
struct Row {
    const char* label;
    const char* name;
    double (*figure)(const sequence::RunMeasure&);
    int decimals;
};

const Row kRows[] = {
    {"wall time per run, ms", "bench_run_ms",
     [](const sequence::RunMeasure& m) { return m.wall_seconds * 1e3; }, 1},
    {"  the program, fork to end, ms", "program_ms",
     [](const sequence::RunMeasure& m) { return m.program_seconds * 1e3; }, 1},
    {"  the bench around it, ms", "bench_around_program_ms",
     [](const sequence::RunMeasure& m) { return (m.wall_seconds - m.program_seconds) * 1e3; }, 1},
    {"CPU time, program and children, ms", "cpu_ms",
     [](const sequence::RunMeasure& m) { return m.cpu_seconds * 1e3; }, 1},
    {"processes started", "processes",
     [](const sequence::RunMeasure& m) { return m.processes_started; }, 0},
};

// The report: each row's ratio exec/shell (of the medians, as printed) and
// both spreads.
bool write_report(const std::string& path, const Variant& shell, const Variant& exec) {
    nlohmann::json ratios = nlohmann::json::object();
    nlohmann::json report_figures = nlohmann::json::object();
    for (const Row& row : kRows) {
        sequence::Spread a = sequence::spread_of(figure_of(shell, row.figure));
        sequence::Spread b = sequence::spread_of(figure_of(exec, row.figure));
        ratios[std::string("exec_over_shell_") + row.name] = a.median > 0 ? b.median / a.median : 0;
        report_figures[std::string(row.name) + "_shell"] = harness::spread_json(a);
        report_figures[std::string(row.name) + "_exec"] = harness::spread_json(b);
    }
    return figures::write_json_report(path, "sequence-benchmark", ratios, report_figures);
}

void print_row(const Row& row, const Variant& shell, const Variant& exec) {
    sequence::Spread a = sequence::spread_of(figure_of(shell, row.figure));
    sequence::Spread b = sequence::spread_of(figure_of(exec, row.figure));
    std::printf("%-34s %-24s %-24s %s\n", row.label, sequence::spread_text(a, row.decimals).c_str(),
                sequence::spread_text(b, row.decimals).c_str(),
                sequence::ratio_text(b.median, a.median).c_str());
}

// Median ms of each stretch of the runs' records; empty when the runs did not
// all record the same stretches.
std::vector<sequence::Stretch> median_stretches(const Variant& variant) {
    std::vector<sequence::Stretch> first = variant.runs.front().stretches;
    std::vector<std::vector<double>> values(first.size());
    for (const auto& run : variant.runs) {
        const std::vector<sequence::Stretch>& stretches = run.stretches;
        if (stretches.size() != first.size())
            return {};
        for (size_t i = 0; i < stretches.size(); ++i) {
            if (stretches[i].name != first[i].name)
                return {};
            values[i].push_back(stretches[i].ms);
        }
    }
    for (size_t i = 0; i < first.size(); ++i)
        first[i].ms = sequence::spread_of(values[i]).median;
    return first;
}

double before_banner_ms(const sequence::RunMeasure& run) {
    return run.program_seconds * 1000 - run.recorded_ms;
}

void print_stretches(const Variant& shell, const Variant& exec) {
    std::vector<sequence::Stretch> a = median_stretches(shell);
    std::vector<sequence::Stretch> b = median_stretches(exec);
    bool same = a.size() == b.size() && !a.empty();
    for (size_t i = 0; same && i < a.size(); ++i)
        same = a[i].name == b[i].name;
    if (!same) {
        std::printf("(the runs did not all record the same messages: no stretches)\n");
        return;
    }
    std::printf(
        "\nWhere the program's time goes: median ms of each stretch, from the station's\n"
        "record (each ends when the station received the message named):\n");
    std::printf("%-34s %-24s %-24s %s\n", "stretch", shell.name, exec.name, "exec/shell");
    double shell_before = sequence::spread_of(figure_of(shell, before_banner_ms)).median;
    double exec_before = sequence::spread_of(figure_of(exec, before_banner_ms)).median;
    std::printf("%-34s %-24.1f %-24.1f %s\n", "start to banner, and exit", shell_before,
                exec_before, sequence::ratio_text(exec_before, shell_before).c_str());
    for (size_t i = 0; i < a.size(); ++i)
        std::printf("%-34s %-24.1f %-24.1f %s\n", a[i].name.c_str(), a[i].ms, b[i].ms,
                    sequence::ratio_text(b[i].ms, a[i].ms).c_str());
}

// The benchmark; its exit status.
int run_benchmark(const Options& options) {
    const TempFolder folder("sequence-benchmark", "/tmp");
    const TempFolder db_folder("sequence-benchmark", options.db_folder);
    sequence::RunSetting setting{
        programs::diaghost, std::filesystem::absolute(options.scenario).string(),
        folder.path,        db_folder.path + "/station.db",
        kMacPool,           options.tests};
    bool named_tests = !options.tests.empty();
    Variant variants[] = {
        {named_tests ? "factorytest-run (shell)" : "factorytest (shell)",
         named_tests ? programs::factorytest_run : programs::factorytest,
         {}},
        {named_tests ? "factorytest-run-exec" : "factorytest-exec",
         named_tests ? programs::factorytest_run_exec : programs::factorytest_exec,
         {}}};
    const std::string conditions = harness::conditions();
    int host_repeats = 0;
    const bool all_passed = harness::alternating(options.runs, 2, [&](int run, int way) {
        Variant& variant = variants[way];
        sequence::RunMeasure measure = sequence::run_sequence(setting, variant.program);
        if (!measure.problem.empty()) {
            std::fprintf(stderr, "sequence-benchmark: run %d of %s did not pass: %s\n", run + 1,
                         variant.name, measure.problem.c_str());
            return false;
        }
        std::fprintf(stderr, "run %d %s: %.3f s, program %.3f s, %.0f processes\n", run + 1,
                     variant.name, measure.wall_seconds, measure.program_seconds,
                     measure.processes_started);
        host_repeats += measure.host_repeats < 0 ? 0 : measure.host_repeats;
        variant.runs.push_back(std::move(measure));
        return true;
    });
    if (!all_passed)
        return 1;
    const Variant& shell = variants[0];
    const Variant& exec = variants[1];

    std::string what = "The unattended factory sequence";
    if (named_tests) {
        what = "The tests";
        for (const std::string& name : options.tests)
            what += " " + name;
    }
    std::printf(
        "%s on the bench against diaghost (answering yes):\n"
        "%d runs of each, alternating; unit %s; station database in %s\n",
        what.c_str(), options.runs, options.scenario.c_str(), options.db_folder.c_str());
    std::printf(
        "%s at the start, %s at the end; every run passed; requests the station saw again: "
        "%d\n\n",
        conditions.c_str(), load_average().c_str(), host_repeats);
    std::printf("%-34s %-24s %-24s %s\n", "median [range]", shell.name, exec.name, "exec/shell");
    for (const Row& row : kRows)
        print_row(row, shell, exec);
    std::printf(
        "\nwall: ftbench from its start to its exit: the bench's set-up (namespaces, bridge,\n"
        "sandbox, diaghost started and bound to its port), the sequence, the tear-down.\n"
        "program: the bench launcher's fork of the program to its end. CPU time: user and\n"
        "system time of the program and the commands it waited for (vps, when started in the\n"
        "background, is not in it). processes: pids given out in the sandbox meanwhile, the\n"
        "program itself included (threads would count too; none are started).\n");
    print_stretches(shell, exec);
    if (!options.json_path.empty() && !write_report(options.json_path, shell, exec))
        return 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string tests;
    const harness::Option db_folder = {"--db-folder", "DIR", [&](const std::string& folder) {
                                           options.db_folder = folder;
                                           // The bench splits the host's command at blanks.
                                           return !folder.empty() &&
                                                  folder.find_first_of(" \t") == std::string::npos;
                                       }};
    const harness::Option named_tests = {"--tests", "\"NAME...\"", [&](const std::string& text) {
                                             options.tests = words_of(text);
                                             return !options.tests.empty();
                                         }};
    return harness::main_of({"sequence-benchmark",
                             {harness::number("--runs", 1, kMaxRuns, &options.runs), named_tests,
                              db_folder, harness::json_report(&options.json_path)},
                             "",
                             true},
                            argc, argv, [&] { return run_benchmark(options); });
}
