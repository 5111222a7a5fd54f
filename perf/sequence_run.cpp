#include "sequence_run.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "common/command.h"

namespace sequence {
namespace {

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The last lines of text, for messages.
std::string tail_of(const std::string& text) {
    return text.size() > 600 ? "..." + text.substr(text.size() - 600) : text;
}

// The repeats diaghost counted, from its closing line ("... 0 repeats ..."); -1
// without one.
int repeats_in(const std::string& host_messages) {
    std::smatch found;
    static const std::regex repeats("([0-9]+) repeats");
    return std::regex_search(host_messages, found, repeats) ? std::stoi(found[1].str()) : -1;
}

}  // namespace

RunMeasure run_sequence(const RunSetting& setting, const std::string& program) {
    RunMeasure measure;
    const std::string result_path = setting.folder + "/result.json";
    unlink(result_path.c_str());
    // The bench splits the host's command at blanks.
    const std::string host = setting.diaghost + " --db " + setting.database + " --mac-pool " +
                             setting.mac_pool +
                             " --runs 1 --answer yes --no-records --screen-file {screen}";
    std::vector<std::string> argv = {setting.ftbench, "--quiet",   "--scenario",   setting.scenario,
                                     "--host",        host,        "--time-limit", "120",
                                     "--result",      result_path, "--",           program};
    argv.insert(argv.end(), setting.program_args.begin(), setting.program_args.end());
    auto started = std::chrono::steady_clock::now();
    bench::CommandResult bench = bench::run_command(argv);
    measure.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    nlohmann::json result = nlohmann::json::parse(read_text(result_path), nullptr, false);
    if (bench.status != 0 || !result.is_object()) {
        measure.problem = "ftbench exited " + std::to_string(bench.status) + ": " +
                          tail_of(bench.output) +
                          (result.is_object() ? "\n" + tail_of(result.value("stdout", "")) : "");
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

    bench::CommandResult report = bench::run_command(
        {setting.diaghost, "report", "--db", setting.database, "--run", "last", "--json", "-"});
    nlohmann::json records = nlohmann::json::parse(report.output, nullptr, false);
    if (report.status != 0 || !records.is_array() || records.empty()) {
        measure.problem = "diaghost report exited " + std::to_string(report.status) + ": " +
                          tail_of(report.output);
        return measure;
    }
    const nlohmann::json& record = records.back();
    measure.problem = record_problem(record);
    measure.stretches = stretches_of(record);
    measure.recorded_ms = recorded_ms(record);
    return measure;
}

}  // namespace sequence
