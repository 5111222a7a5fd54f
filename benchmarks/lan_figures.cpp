/*
 * Turns repeated timings into fixed-width text tables. Each row's seconds are reduced to a median
 * and range, and the medians feed the ratios, the per-exchange times and the differences between
 * two rows. Input times are in seconds; the scaling to milliseconds or microseconds happens only
 * while formatting.
 */
#include "lan_figures.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace lan {
namespace {

// 0.033 s over 1000 exchanges gives 33 us; without exchanges the result is 0 rather than a
// division by zero.
double per_exchange_us(double seconds, int exchanges) {
    return exchanges > 0 ? seconds * 1e6 / exchanges : 0;
}

std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* pattern, ...) {
    // vsnprintf cuts a longer line at 511 characters and still terminates it.
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

}  // namespace

// Takes its own copy, so sorting leaves the caller's repetitions in order.
Spread spread_of(std::vector<double> values) {
    Spread spread;
    if (values.empty())
        return spread;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    // With four values middle is 2, so sorted 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5.
    spread.median =
        values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    spread.low = values.front();
    spread.high = values.back();
    return spread;
}

std::string figures_table(const std::vector<Measured>& rows, const Measured& baseline) {
    const double base = spread_of(baseline.seconds).median;
    std::string table = format("%-3s %-52s %5s %9s %19s %9s %7s %8s\n", "", "what", "reps",
                               "ms/run", "range ms", "us/exch", "ratio", "resends");
    for (const Measured& row : rows) {
        Spread s = spread_of(row.seconds);
        // Both forms are 9 wide, so a dash keeps the columns aligned.
        std::string per_exchange = row.exchanges > 0
                                       ? format("%9.1f", per_exchange_us(s.median, row.exchanges))
                                       : format("%9s", "-");
        // A negative count means there is no figure to show; 0 is printed as a number.
        std::string resends = row.resends >= 0 ? format("%8d", row.resends) : format("%8s", "-");
        table +=
            format("%-3s %-52s %5zu %9.2f %9.2f-%-9.2f %s %7.2f %s\n", row.key.c_str(),
                   row.label.c_str(), row.seconds.size(), s.median * 1e3, s.low * 1e3, s.high * 1e3,
                   per_exchange.c_str(), base > 0 ? s.median / base : 0, resends.c_str());
    }
    return table;
}

// Both pointers of a step must be set and their rows still alive. A step that got faster shows
// negative figures.
std::string decomposition_table(const std::vector<Step>& steps) {
    std::string table;
    for (const Step& step : steps) {
        double from = spread_of(step.from->seconds).median;
        double to = spread_of(step.to->seconds).median;
        table += format("%-6s %-40s %9.2f ms/run %9.1f us/exch\n",
                        (step.to->key + "-" + step.from->key).c_str(), step.meaning.c_str(),
                        (to - from) * 1e3, per_exchange_us(to - from, step.to->exchanges));
    }
    return table;
}

}  // namespace lan
