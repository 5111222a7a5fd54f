// station-load-benchmark [--units LIST] [--rounds R] [--one-after-another]: the
// unattended factory sequence on N unprogrammed units at once on the bench
// against one diaghost, for each N of LIST (default 1,8,32), R rounds each
// (default 5). Every round must end with every unit passing, a record of its
// own and an address of its own, else it says what was wrong and exits 1.
// Prints per N the medians of the run's wall time, the requests the station
// answered, requests per second and the station's CPU time per request, with
// the ratios against the first N (the baseline, measured in the same run).
// The units start together; --one-after-another starts each once the one
// before has discovered the station. --db-folder DIR puts the station's
// databases there (e.g. /dev/shm, to take the disk's flushes out). Root only (the bench makes
// namespaces): exits 77 otherwise.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_conditions.h"
#include "station_figures.h"
#include "station_run.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace {

constexpr int kMaxUnits = 200;
constexpr int kMaxRounds = 50;

struct Options {
    std::vector<int> units = {1, 8, 32};
    int rounds = 5;
    bool one_after_another = false;
    std::string db_folder;  // empty: the round's own folder
};

bool parse_count(const char* text, int low, int high, int* count) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < low || value > high)
        return false;
    *count = static_cast<int>(value);
    return true;
}

bool parse_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--units" && i + 1 < argc) {
            options->units.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ',')) {
                int count = 0;
                if (!parse_count(item.c_str(), 1, kMaxUnits, &count))
                    return false;
                options->units.push_back(count);
            }
            if (options->units.empty())
                return false;
        } else if (arg == "--rounds" && i + 1 < argc) {
            if (!parse_count(argv[++i], 1, kMaxRounds, &options->rounds))
                return false;
        } else if (arg == "--db-folder" && i + 1 < argc) {
            options->db_folder = argv[++i];
        } else if (arg == "--one-after-another") {
            options->one_after_another = true;
        } else {
            return false;
        }
    }
    return true;
}

using figures::load_average;
using testkit::TempFolder;

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: station-load-benchmark [--units N,N,...] [--rounds R] "
                     "[--one-after-another] [--db-folder DIR]\n");
        return 2;
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "station-load-benchmark: needs root (the bench makes namespaces)\n");
        return 77;
    }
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

    setting.one_after_another = options.one_after_another;
    const std::string start_text = options.one_after_another
                                       ? "each unit starts once the one before found the station"
                                       : "the units start together";
    const std::string database_text =
        options.db_folder.empty() ? "the benchmark's folder under /tmp" : options.db_folder;
    std::printf(
        "station load: the unattended factory sequence on N units at once against one "
        "diaghost\n(%s; the station's database in %s; %d round(s) each, medians; load "
        "average %s at the start, %u processors)\n\n",
        start_text.c_str(), database_text.c_str(), options.rounds, load_average().c_str(),
        static_cast<unsigned>(sysconf(_SC_NPROCESSORS_ONLN)));
    std::fflush(stdout);
    std::vector<station_load::Row> rows;
    bool all_correct = true;
    int round_number = 0;
    std::error_code ignored;
    try {
        for (int units : options.units) {
            std::vector<station_load::Figures> rounds;
            for (int r = 0; r < options.rounds; ++r) {
                setting.units = units;
                setting.folder = folder.path + "/round-" + std::to_string(++round_number);
                if (!options.db_folder.empty())
                    setting.database = options.db_folder + "/station-load-" +
                                       std::to_string(getpid()) + "-" +
                                       std::to_string(round_number) + ".db";
                station_load::RoundOutput round = station_load::run_round(setting);
                if (!setting.database.empty()) {
                    for (const char* part : {"", "-wal", "-shm", "-journal"})
                        std::filesystem::remove(setting.database + part, ignored);
                }
                std::vector<std::string> problems = station_load::round_problems(round);
                for (const std::string& problem : problems)
                    std::printf("%d units, round %d: %s\n", units, r + 1, problem.c_str());
                if (!problems.empty()) {
                    all_correct = false;
                    continue;
                }
                rounds.push_back(station_load::round_figures(round));
            }
            if (!rounds.empty())
                rows.push_back({units, station_load::median_figures(rounds)});
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "station-load-benchmark: %s\n", error.what());
        return 1;
    }
    std::printf("%s", station_load::figures_table(rows).c_str());
    std::printf("\nload average %s at the end\n", load_average().c_str());
    if (!all_correct) {
        std::printf("station-load-benchmark: some rounds did not end with every record correct\n");
        return 1;
    }
    return 0;
}
