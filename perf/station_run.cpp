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
    const std::string capture = setting.folder + "/capture.txt";
    std::string clock = setting.reply_clock + " --capture " + capture;
    if (setting.station_cpu >= 0)
        clock += " --cpu " + std::to_string(setting.station_cpu);
    if (setting.kills > 0)
        clock += " --kills " + std::to_string(setting.kills) + " --kill-ms " +
                 std::to_string(setting.kill_min_ms) + "-" + std::to_string(setting.kill_max_ms) +
                 " --seed " + std::to_string(setting.seed);
    // A station started again counts its runs from its start: the bench stops
    // it once every unit has ended.
    const std::string runs =
        setting.kills > 0 ? std::string() : " --runs " + std::to_string(setting.units);
    request.host = clock + " -- " + setting.diaghost + " --db " + database + " --mac-pool " +
                   kMacPool + " --answer yes --colour never --no-records" + runs + " --stats " +
                   stats;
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
    const testkit::ProcessOutput pool =
        testkit::run_process({setting.diaghost, "pool", "--db", database});
    RoundOutput round;
    round.units = setting.units;
    round.bench_exit = bench_run.bench_exit;
    round.wall_seconds = wall_seconds;
    round.bench_output = bench_run.bench_output();
    round.result = bench_run.result;
    round.records = report.status == 0 ? json_file(records) : nlohmann::json(nullptr);
    round.stats = json_file(stats);
    round.pool_listing = pool.status == 0 ? pool.out : std::string();
    round.station_address = station_address_of(round.result);
    round.station_restarted = setting.kills > 0;
    try {
        round.capture = read_capture(capture);
    } catch (const std::runtime_error& error) {
        round.capture_error = error.what();
    }
    return round;
}

}  // namespace station_load
