/*
 * Runs one station against a bench of units and collects what both left behind. run_bench makes
 * the round's folder, writes the units' scenario, builds the station's command line out of nested
 * wrappers and times the bench; read_round then turns the files and the station's own report and
 * pool commands into a RoundOutput. The halves can be called apart, with other work between them,
 * but both derive file names and database from the RoundSetting, so they need the same one.
 */
#include "station_run.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "posix/process.h"
#include "text_file.h"

namespace station_load {
namespace {

constexpr const char* kUnprogrammedUnit =
    "eeprom_address = 00:11:22:33:44:55\nfirmware_version = 1.0.0\n";

// The JSON in the file at path; null when it is missing or not JSON.
nlohmann::json json_file(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        return nullptr;
    std::stringstream text;
    text << file.rdbuf();
    // The false turns parse exceptions off: bad text comes back as a discarded value, which
    // becomes null below, so callers have one case for "no figures".
    nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, false);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

// The kills restart-host reported on the station's standard error.
int kills_reported(const nlohmann::json& result) {
    // json's value() throws on anything but an object, so both levels are checked first; a null
    // result or one without a host gives an empty log and so 0 kills.
    const nlohmann::json host =
        result.is_object() ? result.value("host", nlohmann::json()) : nullptr;
    const std::string log = host.is_object() ? host.value("stderr", "") : "";
    int kills = 0;
    const std::string said = "restart-host: killed pid ";
    // The phrase cannot overlap itself, so going on from at + 1 counts each report once: finds at
    // 0 and 40, then npos, give 2.
    for (std::size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1))
        ++kills;
    return kills;
}

// Both halves of a round resolve the database here, so the report reads the one the station wrote:
// folder "/tmp/r1" with no database set gives "/tmp/r1/station.db".
std::string database_of(const RoundSetting& setting) {
    return setting.database.empty() ? setting.folder + "/station.db" : setting.database;
}

}  // namespace

BenchedRound run_bench(const RoundSetting& setting) {
    // mkdir fails on a folder that exists, which keeps an earlier round's files from being read as
    // this one's; it makes one level only, so the parent must be there.
    if (mkdir(setting.folder.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir " + setting.folder + ": " + std::strerror(errno));
    const std::string scenario = setting.folder + "/unit.scenario";
    const std::string database = database_of(setting);
    const std::string stats = setting.folder + "/stats.json";
    testkit::write_text_file(scenario, kUnprogrammedUnit);

    testkit::BenchRequest request;
    request.program = setting.factorytest;
    request.scenario_file = scenario;
    const std::string capture = setting.folder + "/capture.txt";
    // The command grows from the outside in: reply clock, then restart-host if used, then
    // diaghost, with a "--" ending each wrapper's own options. The parts are joined by blanks
    // without quoting, hence the rule that the folder has none.
    std::string clock = setting.reply_clock + " --capture " + capture + " -- ";
    // Pinning alone also goes through restart-host: CPU 2 without kills gives "--kills 0" and
    // "--cpu 2".
    if (setting.station_cpu >= 0 || setting.kills > 0) {
        clock += setting.restart_host + " --kills " + std::to_string(setting.kills) + " --min-ms " +
                 std::to_string(setting.kill_min_ms) + " --max-ms " +
                 std::to_string(setting.kill_max_ms) + " --seed " + std::to_string(setting.seed);
        if (setting.station_cpu >= 0)
            clock += " --cpu " + std::to_string(setting.station_cpu);
        // The first kill's wait starts at the station's first console line
        // about a unit (it serves), the later ones at each restart.
        if (setting.kills > 0)
            clock += " --first-after-output [";
        clock += " -- ";
    }
    // A station started again counts its runs from its start: the bench stops
    // it once every unit has ended.
    const std::string runs =
        setting.kills > 0 ? std::string() : " --runs " + std::to_string(setting.units);
    const std::string station =
        setting.station_name.empty() ? std::string() : " --station " + setting.station_name;
    request.host = clock + setting.diaghost + " --db " + database + station + " --mac-pool " +
                   kStationMacPool + " --answer yes --colour never --no-records" + runs +
                   " --stats " + stats;
    request.bench_options = {"--units", std::to_string(setting.units)};
    request.time_limit = setting.time_limit;

    BenchedRound benched;
    // The steady clock is not moved by changes of the system time; the span includes the station's
    // start and end, not just the units' runs.
    auto started = std::chrono::steady_clock::now();
    benched.bench_run = testkit::run_on_bench(request, setting.folder);
    benched.wall_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return benched;
}

// Call it after run_bench has returned for the same setting and while the database still exists,
// since it starts diaghost twice more to query it.
RoundOutput read_round(const RoundSetting& setting, const BenchedRound& benched) {
    const std::string database = database_of(setting);
    const std::string records = setting.folder + "/records.json";
    // Without a database (the bench could not start the host) there are no
    // records, which the round's check reports.
    std::vector<std::string> report_args = {setting.diaghost, "report", "--db", database};
    if (!setting.station_name.empty())
        report_args.insert(report_args.end(), {"--station", setting.station_name});
    report_args.insert(report_args.end(), {"--json", records});
    const os::ProcessOutput report = os::run_process(report_args);
    const os::ProcessOutput pool = os::run_process({setting.diaghost, "pool", "--db", database});
    const testkit::BenchRun& bench_run = benched.bench_run;
    RoundOutput round;
    round.units = setting.units;
    round.station = setting.station_name;
    round.bench_exit = bench_run.bench_exit;
    round.wall_seconds = benched.wall_seconds;
    round.bench_output = bench_run.bench_output();
    round.result = bench_run.result;
    // The file is read only after a report that exited with 0, so whatever a failed report left
    // there is not taken for records.
    round.records = report.status == 0 ? json_file(records) : nlohmann::json(nullptr);
    round.stats = json_file(setting.folder + "/stats.json");
    round.pool_listing = pool.status == 0 ? pool.out : std::string();
    round.station_address = station_address_of(round.result);
    // This follows the kills asked for, while kills below holds those reported, so the two can
    // disagree when a kill did not happen.
    round.station_restarted = setting.kills > 0;
    round.kills = kills_reported(round.result);
    // An unreadable capture is kept as text in the round instead of ending it, so the other
    // figures survive.
    try {
        round.capture = read_capture(setting.folder + "/capture.txt");
    } catch (const std::runtime_error& error) {
        round.capture_error = error.what();
    }
    return round;
}

RoundOutput run_round(const RoundSetting& setting) {
    return read_round(setting, run_bench(setting));
}

}  // namespace station_load
