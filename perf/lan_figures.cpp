/*
 * Condenses repeated timings into text tables and JSON. Comparisons go through ratio_of and
 * difference_of, which pair the values by index when both sides have equally many, so the vectors
 * must keep the order of the rounds. Times stay in seconds until they are printed or stored, where
 * they are scaled to ms per run or us per exchange. Missing measurements show as a dash, an empty
 * string or an absent key rather than as a zero.
 */
#include "lan_figures.h"

#include <algorithm>
#include <cstdio>

namespace lan {
namespace {

// 0.033 s over 1000 exchanges gives 33 us; without exchanges the result is 0 instead of a division
// by zero.
double per_exchange_us(double seconds, int exchanges) {
    return exchanges > 0 ? seconds * 1e6 / exchanges : 0;
}

// printf-style formatting of one short table cell or line.
template <typename... Values>
std::string format(const char* pattern, Values... values) {
    // Longer text is cut at 511 characters. The values go on to a C variadic call, so strings must
    // be passed as c_str().
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Median CPU us per exchange in 9 columns, "-" when not measured.
std::string cpu_per_exchange(const std::vector<double>& cpu, int exchanges) {
    if (cpu.empty() || exchanges <= 0)
        return format("%9s", "-");
    return format("%9.1f", per_exchange_us(spread_of(cpu).median, exchanges));
}

// The step in one side's CPU per exchange, "" when either lacks it.
std::string cpu_step(const char* side, const std::vector<double>& from,
                     const std::vector<double>& to, int exchanges) {
    if (from.empty() || to.empty() || exchanges <= 0)
        return "";
    return format("  %s cpu %7.1f us/exch", side,
                  per_exchange_us(difference_of(to, from), exchanges));
}

// {"min", "median", "max"} of values times scale.
nlohmann::json spread_json(const std::vector<double>& values, double scale) {
    Spread s = spread_of(values);
    return {{"min", s.low * scale}, {"median", s.median * scale}, {"max", s.high * scale}};
}

}  // namespace

// {2, 9, 8} against {1, 3, 4} gives the ratios 2, 3 and 2, so 2, where the medians alone would
// give 8 / 3.
double ratio_of(const std::vector<double>& values, const std::vector<double>& baseline) {
    if (values.size() == baseline.size() && !values.empty()) {
        std::vector<double> ratios;
        for (size_t i = 0; i < values.size(); ++i) {
            // A single baseline round of zero or less makes the whole result 0, not just that
            // round's ratio.
            if (baseline[i] <= 0)
                return 0;
            ratios.push_back(values[i] / baseline[i]);
        }
        return spread_of(ratios).median;
    }
    double base = spread_of(baseline).median;
    return base > 0 ? spread_of(values).median / base : 0;
}

// {5, 9, 7} after {4, 5, 6} gives the differences 1, 4 and 1, so 1, where the medians alone would
// give 7 - 5 = 2. The result is negative when later is the faster one.
double difference_of(const std::vector<double>& later, const std::vector<double>& earlier) {
    if (later.size() == earlier.size() && !later.empty()) {
        std::vector<double> differences;
        for (size_t i = 0; i < later.size(); ++i)
            differences.push_back(later[i] - earlier[i]);
        return spread_of(differences).median;
    }
    return spread_of(later).median - spread_of(earlier).median;
}

std::string figures_table(const std::vector<Measured>& rows, const Measured& baseline) {
    // The header's widths must match those of the row format below; the range's 19 columns are 9
    // for the low, the hyphen and 9 for the high.
    std::string table =
        format("%-3s %-52s %5s %9s %19s %9s %7s %9s %9s %8s\n", "", "what", "reps", "ms/run",
               "range ms", "us/exch", "ratio", "unit cpu", "host cpu", "resends");
    for (const Measured& row : rows) {
        Spread s = spread_of(row.seconds);
        std::string per_exchange = row.exchanges > 0
                                       ? format("%9.1f", per_exchange_us(s.median, row.exchanges))
                                       : format("%9s", "-");
        std::string resends = row.resends >= 0 ? format("%8d", row.resends) : format("%8s", "-");
        // The ratio compares whole repetitions, not time per exchange, so a row with a different
        // number of exchanges than the baseline is not evened out.
        table += format("%-3s %-52s %5zu %9.2f %9.2f-%-9.2f %s %7.2f %s %s %s\n", row.key.c_str(),
                        row.label.c_str(), row.seconds.size(), s.median * 1e3, s.low * 1e3,
                        s.high * 1e3, per_exchange.c_str(), ratio_of(row.seconds, baseline.seconds),
                        cpu_per_exchange(row.appliance_cpu, row.exchanges).c_str(),
                        cpu_per_exchange(row.station_cpu, row.exchanges).c_str(), resends.c_str());
    }
    return table;
}

nlohmann::json figures_json(const std::vector<Measured>& rows) {
    nlohmann::json report = nlohmann::json::object();
    for (const Measured& row : rows) {
        // Dividing by exchanges is only possible past this point; a run without them is reported
        // in ms per repetition, and its CPU times are left out.
        if (row.exchanges <= 0) {
            report[row.name + "_ms"] = spread_json(row.seconds, 1e3);
            continue;
        }
        // With 1000 exchanges the factor is 1000, so a run of 0.5 s is stored as 500 us.
        const double us_each = 1e6 / row.exchanges;
        report[row.name + "_us_per_exchange"] = spread_json(row.seconds, us_each);
        if (!row.appliance_cpu.empty())
            report[row.name + "_unit_cpu_us_per_exchange"] =
                spread_json(row.appliance_cpu, us_each);
        if (!row.station_cpu.empty())
            report[row.name + "_host_cpu_us_per_exchange"] = spread_json(row.station_cpu, us_each);
    }
    return report;
}

std::string decomposition_table(const std::vector<Step>& steps) {
    std::string table;
    for (const Step& step : steps) {
        // The step is spread over the later measurement's exchanges, so the earlier one may have
        // none. Going from 0.5 s to 0.6 s with 1000 exchanges prints 100.00 ms/run and 100.0
        // us/exch.
        const double step_seconds = difference_of(step.to->seconds, step.from->seconds);
        const int exchanges = step.to->exchanges;
        table += format("%-6s %-40s %9.2f ms/run %9.1f us/exch",
                        (step.to->key + "-" + step.from->key).c_str(), step.meaning.c_str(),
                        step_seconds * 1e3, per_exchange_us(step_seconds, exchanges));
        table += cpu_step("unit", step.from->appliance_cpu, step.to->appliance_cpu, exchanges);
        table += cpu_step("host", step.from->station_cpu, step.to->station_cpu, exchanges);
        table += "\n";
    }
    return table;
}

}  // namespace lan
