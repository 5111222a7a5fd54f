// station-load-benchmark [--units LIST] [--rounds R]
//                        [--db-folder DIR] [--station-cpu K] [--kills N]
//                        [--store sqlite|postgresql] [--stations S]
//                        [--compare-postgresql] [--json FILE]:
// the unattended factory sequence on N unprogrammed units at once on the bench
// against one diaghost, for each N of LIST (default 1,64,128), R rounds each
// (default 5), each round with a fresh database. Every round must end with
// every unit passing, a record of its own and an address of its own, and the
// capture of the station's bridge must hold every request the station counted,
// answered once; else it says what was wrong and exits 1.
//
// The station runs on CPU K alone (default 0) and the bench with its units on
// the other CPUs this program may use; with only one CPU nothing is pinned
// (said in the header). Reply times are measured on the station's bridge:
// from a request's first send on the wire to its first reply on the wire, the
// operator's LED question (answered at once) apart. Prints per N the medians
// of the reply times, requests per second and its ratio to the first N's (the
// baseline, measured in the same run), the station's CPU time per request and
// busy share, and its own service time when it reports one.
//
// --kills N adds, per unit count, one round in which the station is killed
// (SIGKILL) N times at random moments and started again at once on the same
// database, and checks that nothing it answered was lost. The units of a
// round start together. --db-folder DIR puts the station's databases there (e.g. /dev/shm, to take
// the disk's flushes out). --json FILE writes the report. Root only (the bench
// makes namespaces): exits 77 otherwise.
//
// --store postgresql (the default store is sqlite: each station's own file)
// starts a PostgreSQL server of the benchmark's own (durable commits, a Unix
// socket only) and runs S stations at once per round (--stations S, default
// 4), each on a bench of its own with N units (--units is per station,
// default 1,16), all on one fresh database per round whose pool is set once
// before. Every station's round is checked as above, and no address may be
// given to units of two stations. The stations run on CPUs K to K + S - 1
// (--station-cpu K), the benches, units and server on the others. Besides the figures above
// (requests per second of all stations together, the stations' CPU time summed), it gives the
// server's CPU time per request: the postmaster and every process under it, the backends that ended
// during the round included (their times are the postmaster's children's), and the stations' and
// server's together. --kills and
// --db-folder are for SQLite only.
//
// --compare-postgresql runs, round by round in turn, one SQLite station with
// S x N units and S PostgreSQL stations with N units each (N one number,
// default 16; S default 4), and reports the ratios PostgreSQL over SQLite of
// the CPU time per request (stations and server over the SQLite station's),
// of the stations' CPU per request and of the requests per second (medians of
// the rounds' ratios). Exits 77 when no PostgreSQL server can run here.

#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "postgres_server.h"
#include "run_conditions.h"
#include "station_figures.h"
#include "station_run.h"
#include "station_shared_rounds.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace {

constexpr int kMaxUnits = 200;
constexpr int kMaxRounds = 50;
constexpr int kMaxKills = 100;
constexpr int kMaxStations = 16;
constexpr int kPostgresDefaultStations = 4;
constexpr int kCompareDefaultUnits = 16;
constexpr double kCompareGoal = 1.5;  // PostgreSQL's CPU per request over SQLite's at most

enum class Store { sqlite, postgresql };

struct Options {
    std::vector<int> units = {1, 64, 128};
    bool units_given = false;
    int rounds = 5;
    Store store = Store::sqlite;
    int stations = 0;  // 0: the store's default
    bool compare_postgresql = false;
    std::string db_folder;  // empty: the round's own folder
    int station_cpu = 0;
    int kills = 0;
    std::string json_path;
};

// --units N,N,...: each 1 to kMaxUnits.
harness::Option units_option(Options* options) {
    return {"--units", "N,N,...", [options](const std::string& text) {
                options->units.clear();
                std::stringstream list(text);
                for (std::string item; std::getline(list, item, ',');) {
                    int count = 0;
                    if (!figures::parse_number(item.c_str(), 1, kMaxUnits, &count))
                        return false;
                    options->units.push_back(count);
                }
                options->units_given = true;
                return !options->units.empty();
            }};
}

harness::Option store_option(Options* options) {
    return {"--store", "sqlite|postgresql", [options](const std::string& text) {
                options->store = text == "postgresql" ? Store::postgresql : Store::sqlite;
                return text == "sqlite" || text == "postgresql";
            }};
}

// What is wrong with the options taken together (the store's defaults filled
// in); empty when nothing.
std::string check_options(Options* options) {
    const bool shared = options->store == Store::postgresql || options->compare_postgresql;
    if (!shared && options->stations > 1)
        return "--stations needs --store postgresql or --compare-postgresql (SQLite: one station)";
    if (shared && options->kills > 0)
        return "--kills is for --store sqlite only";
    if (shared && !options->db_folder.empty())
        return "--db-folder is for --store sqlite only (the PostgreSQL server keeps its own "
               "folder)";
    if (options->stations == 0)
        options->stations = shared ? kPostgresDefaultStations : 1;
    if (options->compare_postgresql) {
        if (!options->units_given)
            options->units = {kCompareDefaultUnits};
        if (options->units.size() != 1)
            return "--compare-postgresql takes one --units count (units per PostgreSQL station)";
    } else if (shared && !options->units_given) {
        options->units = {1, kCompareDefaultUnits};
    }
    for (int units : options->units) {
        if (units * options->stations > station_load::kStationMacPoolSize)
            return "--units " + std::to_string(units) + " on " + std::to_string(options->stations) +
                   " stations needs more addresses than the " +
                   std::to_string(station_load::kStationMacPoolSize) + " of the pool";
    }
    return "";
}

// The CPUs in a set, as "1-3,5".
std::string cpu_list(const cpu_set_t& set) {
    std::string text;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &set))
            continue;
        int last = cpu;
        while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set))
            ++last;
        text += (text.empty() ? "" : ",") + std::to_string(cpu) +
                (last > cpu ? "-" + std::to_string(last) : "");
        cpu = last;
    }
    return text.empty() ? "none" : text;
}

// Moves this program (and so the bench and its units, which inherit it) off
// the stations' CPUs, station_cpu to station_cpu + stations - 1. Returns the
// first station's CPU, or -1 with the reason in placement when the stations
// cannot have CPUs of their own.
int pin_off_station_cpus(int station_cpu, int stations, std::string* placement) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        *placement = std::string("not pinned: sched_getaffinity: ") + std::strerror(errno);
        return -1;
    }
    cpu_set_t stations_set;
    CPU_ZERO(&stations_set);
    for (int cpu = station_cpu; cpu < station_cpu + stations; ++cpu) {
        if (cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
            *placement = "not pinned: CPU " + std::to_string(cpu) + " (--station-cpu " +
                         std::to_string(station_cpu) +
                         ") is not among the CPUs this program may use (" + cpu_list(allowed) + ")";
            return -1;
        }
        CPU_SET(cpu, &stations_set);
    }
    if (CPU_COUNT(&allowed) < stations + 1) {
        *placement = "not pinned: only CPUs " + cpu_list(allowed) + " to run on";
        return -1;
    }
    cpu_set_t rest = allowed;
    for (int cpu = station_cpu; cpu < station_cpu + stations; ++cpu)
        CPU_CLR(cpu, &rest);
    if (sched_setaffinity(0, sizeof rest, &rest) != 0) {
        *placement = std::string("not pinned: sched_setaffinity: ") + std::strerror(errno);
        return -1;
    }
    *placement = (stations == 1 ? "station on CPU " : "stations on CPUs ") +
                 cpu_list(stations_set) + ", bench and units on CPUs " + cpu_list(rest);
    return station_cpu;
}

// Per unit count, every figure's min/median/max over the rounds; null for one
// no round has (the station's service time from a station that reports none).
nlohmann::json rounds_json(const std::vector<station_load::Figures>& rounds) {
    nlohmann::json out = nlohmann::json::object();
    for (const station_load::FigureField& field : station_load::figure_fields()) {
        std::vector<double> values;
        for (const station_load::Figures& round : rounds) {
            // The station's service time is -1 when it reports none.
            if (round.*field.field >= 0)
                values.push_back(round.*field.field);
        }
        out[field.name] = values.empty() ? nlohmann::json(nullptr) : harness::spread_json(values);
    }
    out["rounds"] = rounds.size();
    return out;
}

struct KillRound {
    int units = 0;
    station_load::KillCheck check;
    station_load::Figures figures;
    int kills_asked = 0;
};

using figures::load_average;
using station_load::SharedDatabaseRounds;
using testkit::TempFolder;

// What one round gave: its problems (none: the figures count).
struct RoundResult {
    std::vector<std::string> problems;
    station_load::Figures figures;
};

// Runs rounds of one store: SQLite (one station) or the shared server.
struct RoundRunner {
    station_load::RoundSetting setting;  // the folder and database set per round
    std::string folder;                  // the benchmark's
    SharedDatabaseRounds* shared = nullptr;
    int stations = 1;
    std::string db_folder;  // SQLite: where the databases go; empty: the round's folder
    int round_number = 0;

    // A round of units units per station.
    RoundResult run(int units) {
        setting.units = units;
        setting.folder = folder + "/round-" + std::to_string(++round_number);
        RoundResult result;
        if (shared != nullptr) {
            setting.database.clear();
            const station_load::SharedRound round = shared->run(setting, stations);
            result.problems = station_load::stations_problems(round.stations);
            result.figures =
                station_load::stations_figures(round.stations, round.server_cpu_seconds);
            return result;
        }
        setting.database = database_for(round_number);
        const station_load::RoundOutput round = station_load::run_round(setting);
        remove_database();
        result.problems = station_load::round_problems(round);
        result.figures = station_load::stations_figures({round}, 0);
        return result;
    }

    // A SQLite round with the station killed setting.kills times.
    KillRound run_kills(int units) {
        setting.units = units;
        setting.folder = folder + "/round-" + std::to_string(++round_number);
        setting.database = database_for(round_number);
        const station_load::RoundOutput round = station_load::run_round(setting);
        remove_database();
        KillRound kill_round;
        kill_round.units = units;
        kill_round.kills_asked = setting.kills;
        kill_round.check = station_load::check_kill_round(round);
        kill_round.figures = station_load::round_figures(round);
        // A killed station's own figures cover its last start only.
        kill_round.figures.service_p50_us = -1;
        kill_round.figures.service_p99_us = -1;
        kill_round.figures.service_max_us = -1;
        return kill_round;
    }

    std::string database_for(int number) const {
        return db_folder.empty() ? std::string()
                                 : db_folder + "/station-load-" + std::to_string(getpid()) + "-" +
                                       std::to_string(number) + ".db";
    }
    void remove_database() const {
        std::error_code ignored;
        if (!setting.database.empty()) {
            for (const char* part : {"", "-wal", "-shm", "-journal"})
                std::filesystem::remove(setting.database + part, ignored);
        }
    }
};

// One round's line.
void print_round(const std::string& what, int round, const station_load::Figures& f,
                 bool with_server) {
    std::string server;
    if (with_server) {
        char text[128];
        std::snprintf(text, sizeof text, ", server %.0f us CPU/req, stations + server %.0f",
                      f.server_cpu_us_per_request, f.station_and_server_cpu_us_per_request);
        server = text;
    }
    std::printf(
        "%s, round %d: reply p50 %.2f p99 %.2f max %.2f ms, %.0f req/s, %.0f us CPU/req%s, "
        "busy %.0f%%, %.0f resends (load %s)\n",
        what.c_str(), round, f.reply_p50_ms, f.reply_p99_ms, f.reply_max_ms, f.requests_per_second,
        f.cpu_us_per_request, server.c_str(), f.station_busy * 100, f.retransmits,
        load_average().c_str());
    std::fflush(stdout);
}

// The CPU per request of stations and server, one line per row labelled.
// "stations' req/s" sums each station's rate over its own span.
std::string cpu_table(const std::vector<std::pair<std::string, station_load::Figures>>& rows) {
    std::string table =
        "                   stations  requests   req/s  stations' req/s  station CPU us/req  "
        "server CPU us/req  both us/req  reply p50 ms  p99 ms\n";
    for (const auto& [label, f] : rows) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%-18s %8.0f  %8.0f  %6.0f  %15.0f  %18.0f  %17.0f  %11.0f  %12.2f  %6.2f\n",
                      label.c_str(), f.stations, f.requests, f.requests_per_second,
                      f.summed_station_requests_per_second, f.cpu_us_per_request,
                      f.server_cpu_us_per_request, f.station_and_server_cpu_us_per_request,
                      f.reply_p50_ms, f.reply_p99_ms);
        table += line;
    }
    return table;
}

// The headline figures of one case (medians over its rounds), for the report.
nlohmann::json headline_json(const station_load::Figures& f) {
    return {{"reply_p50_ms", f.reply_p50_ms},
            {"reply_p99_ms", f.reply_p99_ms},
            {"requests_per_second", f.requests_per_second},
            {"summed_station_requests_per_second", f.summed_station_requests_per_second},
            {"station_cpu_us_per_request", f.cpu_us_per_request},
            {"server_cpu_us_per_request", f.server_cpu_us_per_request},
            {"station_and_server_cpu_us_per_request", f.station_and_server_cpu_us_per_request}};
}

double ratio_or_zero(double value, double base) {
    return base > 0 ? value / base : 0;
}

// The rounds of both cases that were correct, with their ratios round by round.
struct ComparedRounds {
    std::vector<station_load::Figures> sqlite_rounds;
    std::vector<station_load::Figures> postgresql_rounds;
    std::vector<double> cpu_ratios;
    std::vector<double> station_cpu_ratios;
    std::vector<double> rate_ratios;
    bool all_correct = true;
};

ComparedRounds run_compared_rounds(const Options& options, RoundRunner& sqlite,
                                   RoundRunner& postgresql, const std::string& sqlite_case,
                                   const std::string& postgresql_case) {
    const int units = options.units.front();
    ComparedRounds c;
    for (int r = 0; r < options.rounds; ++r) {
        const RoundResult one = sqlite.run(units * options.stations);
        for (const std::string& problem : one.problems)
            std::printf("%s, round %d: %s\n", sqlite_case.c_str(), r + 1, problem.c_str());
        if (one.problems.empty())
            print_round(sqlite_case, r + 1, one.figures, false);
        const RoundResult shared = postgresql.run(units);
        for (const std::string& problem : shared.problems)
            std::printf("%s, round %d: %s\n", postgresql_case.c_str(), r + 1, problem.c_str());
        if (shared.problems.empty())
            print_round(postgresql_case, r + 1, shared.figures, true);
        if (!one.problems.empty() || !shared.problems.empty()) {
            c.all_correct = false;
            continue;
        }
        c.sqlite_rounds.push_back(one.figures);
        c.postgresql_rounds.push_back(shared.figures);
        c.cpu_ratios.push_back(ratio_or_zero(shared.figures.station_and_server_cpu_us_per_request,
                                             one.figures.cpu_us_per_request));
        c.station_cpu_ratios.push_back(
            ratio_or_zero(shared.figures.cpu_us_per_request, one.figures.cpu_us_per_request));
        c.rate_ratios.push_back(
            ratio_or_zero(shared.figures.requests_per_second, one.figures.requests_per_second));
    }
    return c;
}

// --compare-postgresql: SQLite 1 x S*N against PostgreSQL S x N, round by
// round in turn. Its exit status.
int run_comparison(const Options& options, RoundRunner& sqlite, RoundRunner& postgresql,
                   const std::string& placement) {
    const int units = options.units.front();
    const int stations = options.stations;
    const std::string sqlite_case = "sqlite_1x" + std::to_string(units * stations);
    const std::string postgresql_case =
        "postgresql_" + std::to_string(stations) + "x" + std::to_string(units);
    const ComparedRounds c =
        run_compared_rounds(options, sqlite, postgresql, sqlite_case, postgresql_case);
    const std::vector<station_load::Figures>& sqlite_rounds = c.sqlite_rounds;
    const std::vector<station_load::Figures>& postgresql_rounds = c.postgresql_rounds;
    const bool all_correct = c.all_correct;
    const station_load::Figures sqlite_median = station_load::median_figures(sqlite_rounds);
    const station_load::Figures postgresql_median = station_load::median_figures(postgresql_rounds);
    const double cpu_ratio = station_load::median_of(c.cpu_ratios);
    const double station_cpu_ratio = station_load::median_of(c.station_cpu_ratios);
    const double rate_ratio = station_load::median_of(c.rate_ratios);
    std::printf(
        "\n%s",
        cpu_table({{sqlite_case, sqlite_median}, {postgresql_case, postgresql_median}}).c_str());
    std::printf(
        "\n%s over %s (medians of the rounds' ratios): CPU per request, stations + server over "
        "the SQLite station's %.2f (goal: at most %.1f, %s); the stations' CPU per request "
        "%.2f; requests per second %.2f\n",
        postgresql_case.c_str(), sqlite_case.c_str(), cpu_ratio, kCompareGoal,
        cpu_ratio <= kCompareGoal ? "met" : "not met", station_cpu_ratio, rate_ratio);
    std::printf("\nbuild %s; load average %s at the end\n", figures::build_description().c_str(),
                load_average().c_str());
    if (!options.json_path.empty() && !sqlite_rounds.empty()) {
        const std::string prefix = postgresql_case + "_over_" + sqlite_case;
        const nlohmann::json ratios = {{prefix + "_cpu_per_request", cpu_ratio},
                                       {prefix + "_station_cpu_per_request", station_cpu_ratio},
                                       {prefix + "_requests_per_second", rate_ratio}};
        const nlohmann::json report_figures = {
            {sqlite_case, rounds_json(sqlite_rounds)},
            {postgresql_case, rounds_json(postgresql_rounds)},
            {"headline",
             {{sqlite_case, headline_json(sqlite_median)},
              {postgresql_case, headline_json(postgresql_median)}}},
            {"goal_cpu_per_request_ratio", kCompareGoal},
            {"stations", stations},
            {"units_per_station", units},
            {"placement", placement},
            {"rounds", options.rounds},
            {"all_correct", all_correct}};
        if (!figures::write_json_report(options.json_path, "station-load-benchmark", ratios,
                                        report_figures))
            return 1;
    }
    if (!all_correct) {
        std::printf("station-load-benchmark: some rounds did not end with every record correct\n");
        return 1;
    }
    return 0;
}

// The rounds of every unit count, with the station killed when asked.
struct CountRounds {
    std::vector<station_load::Row> rows;  // medians per unit count
    std::vector<std::vector<station_load::Figures>> rounds_by_count;
    std::vector<KillRound> kill_rounds;
    bool all_correct = true;
};

// The kill round of one unit count: kills spread over about the span the
// station served in that count's rounds.
KillRound run_kill_round(const Options& options, int units,
                         const std::vector<station_load::Figures>& rounds, RoundRunner& runner) {
    const double span_ms =
        (rounds.empty() ? 1.0 : station_load::median_figures(rounds).active_seconds) * 1000;
    const long spacing = std::max(10L, static_cast<long>(span_ms / (options.kills + 1)));
    station_load::RoundSetting& setting = runner.setting;
    setting.kills = options.kills;
    setting.kill_min_ms = spacing / 2;
    setting.kill_max_ms = spacing * 3 / 2;
    setting.seed = static_cast<unsigned long>(runner.round_number) + 1;
    KillRound kill_round = runner.run_kills(units);
    const station_load::KillCheck& check = kill_round.check;
    std::printf(
        "%d units, %d kills (of %d, every %ld-%ld ms): %d passed, %d lost a request "
        "wholly to a restart; %d addresses and %d status messages answered on the wire, "
        "%s\n",
        units, check.kills, options.kills, setting.kill_min_ms, setting.kill_max_ms, check.passed,
        check.lost_to_restarts, check.addresses_answered, check.messages_answered,
        check.problems.empty() ? "nothing answered was lost" : "LOST what it answered:");
    for (const std::string& problem : check.problems)
        std::printf("  %d units, kill round: %s\n", units, problem.c_str());
    std::fflush(stdout);
    return kill_round;
}

CountRounds run_counts(const Options& options, RoundRunner& rounds_runner, RoundRunner& killed,
                       const std::string& per_station) {
    const bool shared = rounds_runner.shared != nullptr;
    CountRounds out;
    for (int units : options.units) {
        std::vector<station_load::Figures> rounds;
        rounds_runner.setting.kills = 0;
        for (int r = 0; r < options.rounds; ++r) {
            const RoundResult round = rounds_runner.run(units);
            for (const std::string& problem : round.problems)
                std::printf("%d%s, round %d: %s\n", units, per_station.c_str(), r + 1,
                            problem.c_str());
            if (!round.problems.empty()) {
                out.all_correct = false;
                continue;
            }
            rounds.push_back(round.figures);
            print_round(std::to_string(units) + per_station, r + 1, round.figures, shared);
        }
        if (!rounds.empty()) {
            out.rows.push_back({units, station_load::median_figures(rounds)});
            out.rounds_by_count.push_back(rounds);
        }
        if (options.kills == 0)
            continue;
        out.kill_rounds.push_back(run_kill_round(options, units, rounds, killed));
        if (!out.kill_rounds.back().check.problems.empty())
            out.all_correct = false;
    }
    return out;
}

void print_tables(const CountRounds& counts, bool shared, const std::string& per_station) {
    std::printf("\n%s", station_load::figures_table(counts.rows).c_str());
    std::printf("\n%s", station_load::reply_table(counts.rows).c_str());
    if (shared) {
        std::vector<std::pair<std::string, station_load::Figures>> cpu_rows;
        for (const station_load::Row& row : counts.rows)
            cpu_rows.emplace_back(std::to_string(row.units) + per_station, row.figures);
        std::printf("\n%s", cpu_table(cpu_rows).c_str());
    }
    if (!counts.kill_rounds.empty()) {
        std::vector<station_load::Row> kill_rows;
        for (const KillRound& kill_round : counts.kill_rounds)
            kill_rows.push_back({kill_round.units, kill_round.figures});
        std::printf("\nrounds with the station killed (one each; reply times across restarts):\n%s",
                    station_load::reply_table(kill_rows).c_str());
    }
}

// The ratios by unit count, and the figures of every count and kill round.
bool write_report(const Options& options, const CountRounds& counts, bool shared, int station_cpu,
                  const std::string& placement) {
    nlohmann::json ratios = {{"p99_reply_ms", nlohmann::json::object()},
                             {"cpu_us_per_request", nlohmann::json::object()},
                             {"requests_per_second_over_one_unit", nlohmann::json::object()}};
    if (shared) {
        ratios["server_cpu_us_per_request"] = nlohmann::json::object();
        ratios["station_and_server_cpu_us_per_request"] = nlohmann::json::object();
    }
    nlohmann::json by_units = nlohmann::json::object();
    for (std::size_t i = 0; i < counts.rows.size(); ++i) {
        const std::string key = std::to_string(counts.rows[i].units);
        const station_load::Figures& f = counts.rows[i].figures;
        const double base = counts.rows.front().figures.requests_per_second;
        ratios["p99_reply_ms"][key] = f.reply_p99_ms;
        ratios["cpu_us_per_request"][key] = f.cpu_us_per_request;
        ratios["requests_per_second_over_one_unit"][key] =
            base > 0 ? nlohmann::json(f.requests_per_second / base) : nlohmann::json(nullptr);
        if (shared) {
            ratios["server_cpu_us_per_request"][key] = f.server_cpu_us_per_request;
            ratios["station_and_server_cpu_us_per_request"][key] =
                f.station_and_server_cpu_us_per_request;
        }
        by_units[key] = rounds_json(counts.rounds_by_count[i]);
    }
    nlohmann::json kills = nlohmann::json::object();
    for (const KillRound& kill_round : counts.kill_rounds) {
        const station_load::KillCheck& check = kill_round.check;
        kills[std::to_string(kill_round.units)] = {
            {"kills_asked", kill_round.kills_asked},
            {"kills", check.kills},
            {"passed", check.passed},
            {"lost_to_restarts", check.lost_to_restarts},
            {"addresses_answered", check.addresses_answered},
            {"messages_answered", check.messages_answered},
            {"reply_p50_ms", kill_round.figures.reply_p50_ms},
            {"reply_p99_ms", kill_round.figures.reply_p99_ms},
            {"reply_max_ms", kill_round.figures.reply_max_ms},
            {"problems", check.problems}};
    }
    const nlohmann::json report_figures = {
        {"units", by_units},
        {"kill_rounds", kills},
        {"baseline_units", counts.rows.empty() ? 0 : counts.rows.front().units},
        {"station_cpu", station_cpu},
        {"placement", placement},
        {"store", shared ? "postgresql" : "sqlite"},
        {"stations", options.stations},
        {"database",
         shared ? "postgresql" : (options.db_folder.empty() ? "disk" : options.db_folder)},
        {"rounds", options.rounds},
        {"all_correct", counts.all_correct}};
    return figures::write_json_report(options.json_path, "station-load-benchmark", ratios,
                                      report_figures);
}

// The first lines: what runs, where, under which build and load.
void print_header(const Options& options, const std::string& placement,
                  const SharedDatabaseRounds* server) {
    const bool shared = server != nullptr;
    std::string database_text = options.db_folder.empty()
                                    ? "on disk, in the benchmark's folder under /tmp"
                                    : "in " + options.db_folder;
    if (options.compare_postgresql)
        database_text = "SQLite on disk in the benchmark's folder under /tmp, against " +
                        std::to_string(options.stations) + " stations sharing a " +
                        server->description();
    else if (shared)
        database_text = "shared by " + std::to_string(options.stations) + " stations: a " +
                        server->description();
    const std::string what =
        shared && !options.compare_postgresql
            ? std::to_string(options.stations) + " diaghost stations, N units each"
            : "one diaghost";
    std::printf(
        "station load: the unattended factory sequence on N units at once against %s\n"
        "(%s; the station's database %s; %d round(s) each, medians; %s)\n"
        "%s at the start\n"
        "reply times: first send on the wire to first reply on the wire, captured on the "
        "station's bridge; the LED question apart\n\n",
        what.c_str(), "the units start together", database_text.c_str(), options.rounds,
        placement.c_str(), harness::conditions().c_str());
    std::fflush(stdout);
}

// The benchmark as the header says; its exit status.
int run_benchmark(const Options& options) {
    const bool shared = options.store == Store::postgresql || options.compare_postgresql;
    if (shared) {
        const std::string reason = testkit::postgres_unavailable_reason();
        if (!reason.empty()) {
            std::fprintf(stderr, "station-load-benchmark: no PostgreSQL server here: %s\n",
                         reason.c_str());
            return harness::kSkipStatus;
        }
    }
    // Before any thread or child: they inherit it.
    std::string placement;
    const int station_cpu = pin_off_station_cpus(options.station_cpu, options.stations, &placement);
    const TempFolder folder("station-load", "/tmp");
    // Started from this thread, which outlives it.
    std::unique_ptr<SharedDatabaseRounds> server;
    if (shared)
        server = std::make_unique<SharedDatabaseRounds>(programs::diaghost);
    RoundRunner runner;
    runner.setting.diaghost = programs::diaghost;
    runner.setting.factorytest = programs::factorytest;
    runner.setting.reply_clock = STATION_REPLY_CLOCK;
    runner.setting.restart_host = programs::restart_host;
    runner.setting.station_cpu = station_cpu;
    runner.folder = folder.path;
    runner.db_folder = options.db_folder;
    RoundRunner postgresql = runner;
    postgresql.folder = folder.path + "/postgresql";
    postgresql.shared = server.get();
    postgresql.stations = options.stations;
    if (shared && mkdir(postgresql.folder.c_str(), 0755) != 0)
        throw std::runtime_error("mkdir " + postgresql.folder + ": " + std::strerror(errno));
    print_header(options, placement, server.get());
    if (options.compare_postgresql)
        return run_comparison(options, runner, postgresql, placement);
    const std::string per_station = shared ? " units per station" : " units";
    const CountRounds counts =
        run_counts(options, shared ? postgresql : runner, runner, per_station);
    print_tables(counts, shared, per_station);
    std::printf("\nbuild %s; load average %s at the end\n", figures::build_description().c_str(),
                load_average().c_str());
    if (!options.json_path.empty() &&
        !write_report(options, counts, shared, station_cpu, placement))
        return 1;
    if (!counts.all_correct) {
        std::printf("station-load-benchmark: some rounds did not end with every record correct\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    return harness::main_of(
        {"station-load-benchmark",
         {units_option(&options), harness::number("--rounds", 1, kMaxRounds, &options.rounds),
          harness::text("--db-folder", "DIR", &options.db_folder),
          harness::number("--station-cpu", 0, CPU_SETSIZE - 1, &options.station_cpu),
          harness::number("--kills", 0, kMaxKills, &options.kills), store_option(&options),
          harness::number("--stations", 1, kMaxStations, &options.stations),
          harness::flag("--compare-postgresql", &options.compare_postgresql),
          harness::json_report(&options.json_path)},
         "",
         true},
        argc, argv, [&] {
            const std::string wrong = check_options(&options);
            if (!wrong.empty())
                throw harness::UsageError(wrong);
            return run_benchmark(options);
        });
}
