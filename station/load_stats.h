#pragma once
// The station's own measure of one serving, for load measurements: how many
// requests it answered, by command, and what that cost in CPU and wall time.

#include <string>

#include "server.h"

namespace station {

// The process's CPU times and the monotonic clock at one moment.
struct CostSample {
    double wall_seconds = 0;    // CLOCK_MONOTONIC
    double user_seconds = 0;    // getrusage(RUSAGE_SELF), user mode
    double system_seconds = 0;  // getrusage(RUSAGE_SELF), kernel
};

// Takes a sample now.
CostSample sample_cost();

// The serving's figures as JSON text: the counters, the cost from start to
// end, the span from the first request to the last, requests per second (over
// the whole serving and over that span), CPU microseconds per request, the
// commits made, the service times of the requests answered without the
// operator ("service_time_us": count, p50, p99 and max) and how many replies
// waited for the operator's answer ("answered_after_question").
std::string stats_json(const StationCounters& counters, const CostSample& start,
                       const CostSample& end);

}  // namespace station
