#include "station_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "bench_client.h"
#include "process.h"
#include "text_file.h"

namespace station_load {
namespace {

constexpr const char* kMacPool = "02:00:5e:00:53:01-02:00:5e:00:53:ff";  // 255 addresses
constexpr const char* kUnprogrammedUnit =
    "eeprom_address = 00:11:22:33:44:55\nfirmware_version = 1.0.0\n";

// The JSON in the file at path; null when it is missing or not JSON.
nlohmann::json json_file(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        return nullptr;
    std::stringstream text;
    text << file.rdbuf();
    nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, false);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

}  // namespace

RoundOutput run_round(const RoundSetting& setting) {
    if (mkdir(setting.folder.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir " + setting.folder + ": " + std::strerror(errno));
    const std::string scenario = setting.folder + "/unit.scenario";
    const std::string database =
        setting.database.empty() ? setting.folder + "/station.db" : setting.database;
    const std::string stats = setting.folder + "/stats.json";
    const std::string records = setting.folder + "/records.json";
    testkit::write_text_file(scenario, kUnprogrammedUnit);

    testkit::BenchRequest request;
    request.program = setting.factorytest;
    request.scenario_file = scenario;
    request.host = setting.diaghost + " --db " + database + " --mac-pool " + kMacPool +
                   " --answer yes --colour never --no-records --runs " +
                   std::to_string(setting.units) + " --stats " + stats;
    request.bench_options = {"--units", std::to_string(setting.units)};
    if (setting.one_after_another)
        request.bench_options.insert(request.bench_options.end(),
                                     {"--start-after", "Discovered Host:"});
    request.time_limit = setting.time_limit;

    auto started = std::chrono::steady_clock::now();
    const testkit::BenchRun bench_run = testkit::run_on_bench(request, setting.folder);
    const double wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Without a database (the bench could not start the host) there are no
    // records, which the round's check reports.
    const testkit::ProcessOutput report =
        testkit::run_process({setting.diaghost, "report", "--db", database, "--json", records});
    // Built in place, never moved: a record of three JSON documents.
    return RoundOutput{
        setting.units,    bench_run.bench_exit,
        wall_seconds,     bench_run.bench_output(),
        bench_run.result, report.status == 0 ? json_file(records) : nlohmann::json(nullptr),
        json_file(stats)};
}

}  // namespace station_load
