#pragma once
// The station's service times (from a request's datagram read to its reply
// sent), kept in buckets about 3 % wide so that memory stays bounded however
// long the station serves, for their percentiles.

#include <cstdint>
#include <vector>

namespace station {

struct ServiceTimes {
    std::uint64_t count = 0;
    std::int64_t max_us = 0;
    std::vector<std::uint64_t> buckets;  // see service_time_bucket; empty before the first
};

// Notes one service time in microseconds (negative ones count as 0).
void add_service_time(ServiceTimes& times, std::int64_t us);

// The time within which fraction (0 to 1) of the noted ones lie: the upper end
// of the bucket holding it (exact below 64 us), never more than the longest.
// 0 when none was noted.
std::int64_t service_time_percentile(const ServiceTimes& times, double fraction);

}  // namespace station
