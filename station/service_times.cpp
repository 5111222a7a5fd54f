/*
 * Counts times in a fixed set of buckets that widen as the times grow, then walks the counts to
 * find a percentile. bucket_of and upper_end_of describe one layout from its two sides and must
 * change together. Each added time raises one bucket and the count by one, and the percentile walk
 * relies on the two agreeing.
 */
#include "service_times.h"

#include <algorithm>
#include <cmath>

namespace station {
namespace {

// Below 64 us one bucket per microsecond; above, 32 buckets per power of two.
constexpr int kExact = 64;
constexpr int kSubBuckets = 32;
constexpr int kLowestPower = 6;    // 2^6 = kExact
constexpr int kHighestPower = 40;  // about 12 days; longer times go in the last bucket
constexpr std::size_t kBuckets = kExact + (kHighestPower - kLowestPower + 1) * kSubBuckets;

int highest_bit(std::uint64_t value) {
    return 63 - __builtin_clzll(value);
}

std::size_t bucket_of(std::int64_t us) {
    if (us < kExact)
        return static_cast<std::size_t>(us);
    const auto value = static_cast<std::uint64_t>(us);
    const int power = std::min(highest_bit(value), kHighestPower);
    // For 100 the highest bit is 6, so sub is (100 >> 1) & 31 = 18 and the bucket is 64 + 18 = 82.
    // upper_end_of(82) gives (51 << 1) - 1 = 101, so that bucket holds 100 and 101.
    const std::uint64_t sub =
        power == highest_bit(value) ? (value >> (power - 5)) & (kSubBuckets - 1) : kSubBuckets - 1;
    return kExact + static_cast<std::size_t>(power - kLowestPower) * kSubBuckets + sub;
}

std::int64_t upper_end_of(std::size_t bucket) {
    if (bucket < kExact)
        return static_cast<std::int64_t>(bucket);
    const std::size_t above = bucket - kExact;
    const int power = kLowestPower + static_cast<int>(above / kSubBuckets);
    const auto sub = static_cast<std::int64_t>(above % kSubBuckets);
    return ((kSubBuckets + sub + 1) << (power - 5)) - 1;
}

}  // namespace

void add_service_time(ServiceTimes& times, std::int64_t us) {
    us = std::max<std::int64_t>(us, 0);
    if (times.buckets.empty())
        times.buckets.assign(kBuckets, 0);
    ++times.buckets[bucket_of(us)];
    ++times.count;
    times.max_us = std::max(times.max_us, us);
}

std::int64_t service_time_percentile(const ServiceTimes& times, double fraction) {
    if (times.count == 0)
        return 0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // The rank of the time asked for, counted from 1.
    const auto rank = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(times.count))));
    std::uint64_t seen = 0;
    for (std::size_t bucket = 0; bucket < times.buckets.size(); ++bucket) {
        seen += times.buckets[bucket];
        // Without the cap a lone 100 would be reported as 101.
        if (seen >= rank)
            return std::min(upper_end_of(bucket), times.max_us);
    }
    return times.max_us;
}

}  // namespace station
