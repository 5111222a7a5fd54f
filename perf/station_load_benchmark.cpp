// station-load-benchmark [--units LIST] [--rounds R] [--one-after-another]
//                        [--db-folder DIR] [--station-cpu K] [--kills N] [--json FILE]:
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
// database, and checks that nothing it answered was lost. --one-after-another
// starts each unit once the one before has discovered the station.
// --db-folder DIR puts the station's databases there (e.g. /dev/shm, to take
// the disk's flushes out). --json FILE writes the report. Root only (the bench
// makes namespaces): exits 77 otherwise.

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common_figures.h"
#include "run_conditions.h"
#include "station_figures.h"
#include "station_run.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace {

constexpr int kMaxUnits = 200;
constexpr int kMaxRounds = 50;
constexpr int kMaxKills = 100;

struct Options {
    std::vector<int> units = {1, 64, 128};
    int rounds = 5;
    bool one_after_another = false;
    std::string db_folder;  // empty: the round's own folder
    int station_cpu = 0;
    int kills = 0;
    std::string json_path;
};

bool parse_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--units" && i + 1 < argc) {
            options->units.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) {
                int count = 0;
                if (!figures::parse_number(item.c_str(), 1, kMaxUnits, &count))
                    return false;
                options->units.push_back(count);
            }
            if (options->units.empty())
                return false;
        } else if (arg == "--rounds" && i + 1 < argc) {
            if (!figures::parse_number(argv[++i], 1, kMaxRounds, &options->rounds))
                return false;
        } else if (arg == "--db-folder" && i + 1 < argc) {
            options->db_folder = argv[++i];
        } else if (arg == "--station-cpu" && i + 1 < argc) {
            if (!figures::parse_number(argv[++i], 0, CPU_SETSIZE - 1, &options->station_cpu))
                return false;
        } else if (arg == "--kills" && i + 1 < argc) {
            if (!figures::parse_number(argv[++i], 0, kMaxKills, &options->kills))
                return false;
        } else if (arg == "--json" && i + 1 < argc) {
            options->json_path = argv[++i];
        } else if (arg == "--one-after-another") {
            options->one_after_another = true;
        } else {
            return false;
        }
    }
    return true;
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
// the station's CPU. Returns the station's CPU, or -1 with the reason in why
// when the station cannot have one of its own.
int pin_off_station_cpu(int station_cpu, std::string* placement) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        *placement = std::string("not pinned: sched_getaffinity: ") + std::strerror(errno);
        return -1;
    }
    if (!CPU_ISSET(station_cpu, &allowed)) {
        *placement = "not pinned: --station-cpu " + std::to_string(station_cpu) +
                     " is not among the CPUs this program may use (" + cpu_list(allowed) + ")";
        return -1;
    }
    if (CPU_COUNT(&allowed) < 2) {
        *placement = "not pinned: only CPU " + cpu_list(allowed) + " to run on";
        return -1;
    }
    cpu_set_t rest = allowed;
    CPU_CLR(station_cpu, &rest);
    if (sched_setaffinity(0, sizeof rest, &rest) != 0) {
        *placement = std::string("not pinned: sched_setaffinity: ") + std::strerror(errno);
        return -1;
    }
    *placement = "station on CPU " + std::to_string(station_cpu) + ", bench and units on CPUs " +
                 cpu_list(rest);
    return station_cpu;
}

nlohmann::json spread_json(const figures::Spread& spread) {
    return {{"min", spread.low}, {"median", spread.median}, {"max", spread.high}};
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
        out[field.name] =
            values.empty() ? nlohmann::json(nullptr) : spread_json(figures::spread_of(values));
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
using testkit::TempFolder;

// The benchmark as the header says; its exit status.
int run_benchmark(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: station-load-benchmark [--units N,N,...] [--rounds R] "
                     "[--one-after-another] [--db-folder DIR] [--station-cpu K] [--kills N] "
                     "[--json FILE]\n");
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "station-load-benchmark: needs root (the bench makes namespaces)\n");
        return 77;
    }
    // Before any thread or child: they inherit it.
    std::string placement;
    const int station_cpu = pin_off_station_cpu(options.station_cpu, &placement);
    std::optional<TempFolder> made;
    try {
        made.emplace("station-load", "/tmp");
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "station-load-benchmark: %s\n", error.what());
        return 1;
    }
    const TempFolder& folder = *made;
    station_load::RoundSetting setting;
    setting.diaghost = programs::diaghost;
    setting.factorytest = programs::factorytest;
    setting.reply_clock = STATION_REPLY_CLOCK;
    setting.station_cpu = station_cpu;
    setting.one_after_another = options.one_after_another;
    const std::string start_text = options.one_after_another
                                       ? "each unit starts once the one before found the station"
                                       : "the units start together";
    const std::string database_text = options.db_folder.empty()
                                          ? "on disk, in the benchmark's folder under /tmp"
                                          : "in " + options.db_folder;
    const std::string build = figures::build_description();
    std::printf(
        "station load: the unattended factory sequence on N units at once against one "
        "diaghost\n(%s; the station's database %s; %d round(s) each, medians; %s)\n"
        "build %s; load average %s at the start, %u processors\n"
        "reply times: first send on the wire to first reply on the wire, captured on the "
        "station's bridge; the LED question apart\n\n",
        start_text.c_str(), database_text.c_str(), options.rounds, placement.c_str(), build.c_str(),
        load_average().c_str(), static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    std::fflush(stdout);
    std::vector<station_load::Row> rows;
    std::vector<std::vector<station_load::Figures>> rounds_by_count;
    std::vector<KillRound> kill_rounds;
    bool all_correct = true;
    int round_number = 0;
    std::error_code ignored;
    auto database_for = [&](int number) {
        return options.db_folder.empty()
                   ? std::string()
                   : options.db_folder + "/station-load-" + std::to_string(getpid()) + "-" +
                         std::to_string(number) + ".db";
    };
    auto remove_database = [&]() {
        if (!setting.database.empty()) {
            for (const char* part : {"", "-wal", "-shm", "-journal"})
                std::filesystem::remove(setting.database + part, ignored);
        }
    };
    try {
        for (int units : options.units) {
            std::vector<station_load::Figures> rounds;
            setting.units = units;
            setting.kills = 0;
            for (int r = 0; r < options.rounds; ++r) {
                setting.folder = folder.path + "/round-" + std::to_string(++round_number);
                setting.database = database_for(round_number);
                station_load::RoundOutput round = station_load::run_round(setting);
                remove_database();
                std::vector<std::string> problems = station_load::round_problems(round);
                for (const std::string& problem : problems)
                    std::printf("%d units, round %d: %s\n", units, r + 1, problem.c_str());
                if (!problems.empty()) {
                    all_correct = false;
                    continue;
                }
                rounds.push_back(station_load::round_figures(round));
                const station_load::Figures& f = rounds.back();
                std::printf(
                    "%d units, round %d: reply p50 %.2f p99 %.2f max %.2f ms, %.0f req/s, %.0f "
                    "us CPU/req, busy %.0f%%, %.0f resends (load %s)\n",
                    units, r + 1, f.reply_p50_ms, f.reply_p99_ms, f.reply_max_ms,
                    f.requests_per_second, f.cpu_us_per_request, f.station_busy * 100,
                    f.retransmits, load_average().c_str());
                std::fflush(stdout);
            }
            if (!rounds.empty()) {
                rows.push_back({units, station_load::median_figures(rounds)});
                rounds_by_count.push_back(rounds);
            }
            if (options.kills == 0)
                continue;
            // Kills spread over about the span the station served in this
            // unit count's rounds.
            const double span_ms =
                (rounds.empty() ? 1.0 : station_load::median_figures(rounds).active_seconds) * 1000;
            const long spacing = std::max(10L, static_cast<long>(span_ms / (options.kills + 1)));
            setting.kills = options.kills;
            setting.kill_min_ms = spacing / 2;
            setting.kill_max_ms = spacing * 3 / 2;
            setting.seed = static_cast<unsigned long>(round_number) + 1;
            setting.folder = folder.path + "/round-" + std::to_string(++round_number);
            setting.database = database_for(round_number);
            station_load::RoundOutput round = station_load::run_round(setting);
            remove_database();
            KillRound kill_round;
            kill_round.units = units;
            kill_round.kills_asked = options.kills;
            kill_round.check = station_load::check_kill_round(round);
            kill_round.figures = station_load::round_figures(round);
            // A killed station's own figures cover its last start only.
            kill_round.figures.service_p50_us = -1;
            kill_round.figures.service_p99_us = -1;
            kill_round.figures.service_max_us = -1;
            const station_load::KillCheck& check = kill_round.check;
            std::printf(
                "%d units, %d kills (of %d, every %ld-%ld ms): %d passed, %d lost a request "
                "wholly to a restart; %d addresses and %d status messages answered on the wire, "
                "%s\n",
                units, check.kills, options.kills, setting.kill_min_ms, setting.kill_max_ms,
                check.passed, check.lost_to_restarts, check.addresses_answered,
                check.messages_answered,
                check.problems.empty() ? "nothing answered was lost" : "LOST what it answered:");
            for (const std::string& problem : check.problems)
                std::printf("  %d units, kill round: %s\n", units, problem.c_str());
            if (!check.problems.empty())
                all_correct = false;
            std::fflush(stdout);
            kill_rounds.push_back(kill_round);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "station-load-benchmark: %s\n", error.what());
        return 1;
    }
    std::printf("\n%s", station_load::figures_table(rows).c_str());
    std::printf("\n%s", station_load::reply_table(rows).c_str());
    if (!kill_rounds.empty()) {
        std::vector<station_load::Row> kill_rows;
        kill_rows.reserve(kill_rounds.size());
        for (const KillRound& kill_round : kill_rounds)
            kill_rows.push_back({kill_round.units, kill_round.figures});
        std::printf("\nrounds with the station killed (one each; reply times across restarts):\n%s",
                    station_load::reply_table(kill_rows).c_str());
    }
    std::printf("\nbuild %s; load average %s at the end\n", build.c_str(), load_average().c_str());
    if (!options.json_path.empty()) {
        nlohmann::json ratios = {{"p99_reply_ms", nlohmann::json::object()},
                                 {"cpu_us_per_request", nlohmann::json::object()},
                                 {"requests_per_second_over_one_unit", nlohmann::json::object()}};
        nlohmann::json by_units = nlohmann::json::object();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string key = std::to_string(rows[i].units);
            const station_load::Figures& f = rows[i].figures;
            const double base = rows.front().figures.requests_per_second;
            ratios["p99_reply_ms"][key] = f.reply_p99_ms;
            ratios["cpu_us_per_request"][key] = f.cpu_us_per_request;
            ratios["requests_per_second_over_one_unit"][key] =
                base > 0 ? nlohmann::json(f.requests_per_second / base) : nlohmann::json(nullptr);
            by_units[key] = rounds_json(rounds_by_count[i]);
        }
        nlohmann::json kills = nlohmann::json::object();
        for (const KillRound& kill_round : kill_rounds) {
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
        nlohmann::json report_figures = {
            {"units", by_units},
            {"kill_rounds", kills},
            {"baseline_units", rows.empty() ? 0 : rows.front().units},
            {"station_cpu", station_cpu},
            {"placement", placement},
            {"database", options.db_folder.empty() ? "disk" : options.db_folder},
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

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_benchmark(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "station-load-benchmark: %s\n", error.what());
        return 1;
    }
}
