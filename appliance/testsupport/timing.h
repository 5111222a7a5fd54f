#pragma once
// What the appliance-side benchmarks share in timing their runs.

#include <vector>

namespace timing {

// Milliseconds on the monotonic clock.
double now_ms();

// Median and range of repeated timings, in milliseconds.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

// The spread of times (the mean of the middle two for an even count); all zero
// for none.
Spread spread_of(std::vector<double> times);

}  // namespace timing
