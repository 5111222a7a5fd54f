#include "station_figures.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <utility>

namespace station_load {
namespace {

double number_or_zero(const nlohmann::json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_number())
        return 0;
    return object[key].get<double>();
}

std::string text_of(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// The units of a result: its "units", or the result itself for a run of one unit.
nlohmann::json units_of(const nlohmann::json& result) {
    if (!result.is_object())
        return nullptr;
    if (result.contains("units"))
        return result["units"];
    return nlohmann::json::array({result});
}

}  // namespace

std::vector<std::string> round_problems(const RoundOutput& round) {
    std::vector<std::string> problems;
    if (round.bench_exit != 0)
        problems.push_back("ftbench exited with " + std::to_string(round.bench_exit) +
                           (round.bench_output.empty() ? "" : ": " + round.bench_output));
    const nlohmann::json units = units_of(round.result);
    if (!units.is_array()) {
        problems.push_back("no result from ftbench");
        return problems;
    }
    if (units.size() != static_cast<size_t>(round.units))
        problems.push_back("the result has " + std::to_string(units.size()) + " units, not " +
                           std::to_string(round.units));
    std::map<std::string, std::string> eeprom_of;
    std::set<std::string> eeproms;
    for (const nlohmann::json& unit : units) {
        const std::string address = text_of(unit["bench"]["appliance_address"]);
        if (unit["exit_status"] != 0)
            problems.push_back(address + ": factorytest ended with " +
                               text_of(unit["exit_status"]));
        const std::string eeprom = text_of(unit["eeprom_address"]);
        eeprom_of[address] = eeprom;
        if (!eeproms.insert(eeprom).second) {
            std::string problem = address;
            problem += ": its EEPROM holds ";
            problem += eeprom;
            problem += ", which another unit holds too";
            problems.push_back(problem);
        }
    }
    if (!round.records.is_array()) {
        problems.push_back("no records from the station");
        return problems;
    }
    if (round.records.size() != static_cast<size_t>(round.units))
        problems.push_back("the station recorded " + std::to_string(round.records.size()) +
                           " runs, not " + std::to_string(round.units));
    std::set<std::string> recorded;
    for (const nlohmann::json& record : round.records) {
        const std::string unit = text_of(record["unit"]);
        if (!recorded.insert(unit).second)
            problems.push_back(unit + ": more than one record");
        if (record["verdict"] != "PASS")
            problems.push_back(unit + ": verdict " + text_of(record["verdict"]));
        auto found = eeprom_of.find(unit);
        if (found == eeprom_of.end()) {
            problems.push_back(unit + ": a record of no unit of the run");
        } else if (record["mac_address"] != found->second) {
            problems.push_back(unit + ": recorded MAC " + text_of(record["mac_address"]) +
                               " but its EEPROM holds " + found->second);
        }
    }
    if (number_or_zero(round.stats, "runs_ended") != round.units)
        problems.push_back("the station's figures count " +
                           text_of(round.stats.value("runs_ended", nlohmann::json())) +
                           " runs ended, not " + std::to_string(round.units));
    return problems;
}

Figures round_figures(const RoundOutput& round) {
    Figures figures;
    figures.wall_seconds = round.wall_seconds;
    figures.bench_seconds =
        std::max(0.0, round.wall_seconds - number_or_zero(round.stats, "wall_seconds"));
    figures.active_seconds = number_or_zero(round.stats, "active_seconds");
    figures.requests = number_or_zero(round.stats, "requests");
    figures.repeats = number_or_zero(round.stats, "repeats");
    double cpu = number_or_zero(round.stats, "cpu_user_seconds") +
                 number_or_zero(round.stats, "cpu_system_seconds");
    if (figures.active_seconds > 0) {
        figures.requests_per_second = figures.requests / figures.active_seconds;
        figures.station_busy = cpu / figures.active_seconds;
    }
    if (figures.requests > 0)
        figures.cpu_us_per_request = cpu * 1e6 / figures.requests;
    double recorded_seconds = 0;
    if (round.records.is_array()) {
        for (const nlohmann::json& record : round.records) {
            double started = station_time_ms(text_of(record.value("started_at", nlohmann::json())));
            double ended = station_time_ms(text_of(record.value("ended_at", nlohmann::json())));
            if (started >= 0 && ended >= started)
                recorded_seconds += (ended - started) / 1000;
        }
    }
    if (figures.active_seconds > 0)
        figures.units_at_once = recorded_seconds / figures.active_seconds;
    return figures;
}

double median_of(std::vector<double> values) {
    return figures::spread_of(std::move(values)).median;
}

Figures median_figures(const std::vector<Figures>& rounds) {
    auto median = [&](double Figures::*field) {
        std::vector<double> values;
        values.reserve(rounds.size());
        for (const Figures& round : rounds)
            values.push_back(round.*field);
        return median_of(values);
    };
    Figures figures;
    for (double Figures::*field :
         {&Figures::wall_seconds, &Figures::bench_seconds, &Figures::active_seconds,
          &Figures::requests, &Figures::repeats, &Figures::requests_per_second,
          &Figures::cpu_us_per_request, &Figures::station_busy, &Figures::units_at_once})
        figures.*field = median(field);
    return figures;
}

std::string figures_table(const std::vector<Row>& rows) {
    std::string table =
        "units  wall s  bench s  active s  requests  repeats   req/s  CPU us/req  station busy  "
        "units at "
        "once | wall  req/s  CPU/req  (ratios to " +
        (rows.empty() ? std::string("-") : std::to_string(rows.front().units)) + " unit(s))\n";
    for (const Row& row : rows) {
        const Figures& f = row.figures;
        const Figures& base = rows.front().figures;
        char line[256];
        std::snprintf(
            line, sizeof line,
            "%5d  %6.2f  %7.2f  %8.3f  %8.0f  %7.0f  %6.0f  %10.0f  %11.0f%%  %13.1f | %4s  "
            "%5s  %7s\n",
            row.units, f.wall_seconds, f.bench_seconds, f.active_seconds, f.requests, f.repeats,
            f.requests_per_second, f.cpu_us_per_request, f.station_busy * 100, f.units_at_once,
            ratio_text(f.wall_seconds, base.wall_seconds).c_str(),
            ratio_text(f.requests_per_second, base.requests_per_second).c_str(),
            ratio_text(f.cpu_us_per_request, base.cpu_us_per_request).c_str());
        table += line;
    }
    return table;
}

}  // namespace station_load
