/*
 * Takes timestamps for benchmarks and reduces repeated timings to their median and range.
 */
#include "testsupport/timing.h"

#include <time.h>

#include <algorithm>

namespace timing {

// Only differences between two calls mean anything, as the monotonic clock's starting point is
// unspecified.
double now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

Spread spread_of(std::vector<double> times) {
    Spread spread;
    if (times.empty())
        return spread;
    std::sort(times.begin(), times.end());
    const size_t n = times.size();
    // For the sorted times 1, 2, 4, 9, n is 4 and the median is (times[1] + times[2]) / 2 = 3.
    spread.median = n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
    spread.low = times.front();
    spread.high = times.back();
    return spread;
}

}  // namespace timing
