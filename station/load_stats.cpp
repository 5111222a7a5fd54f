/*
 * Turns two cost samples and the station's counters into one JSON text. sample_cost is called at
 * the start and the end of a serving, and stats_json works on the differences, so what the process
 * used before the first sample does not count. A figure that has nothing to be divided by, or no
 * service times behind it, becomes null and not 0.
 */
#include "load_stats.h"

#include <sys/resource.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "wire.h"

namespace station {
namespace {

double seconds_of(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// A figure divided by a count or a duration; null when there is nothing to divide by.
nlohmann::json ratio(double figure, double by) {
    // JSON has no infinity or NaN, so the division is made just for a positive divisor.
    return by > 0 ? nlohmann::json(figure / by) : nlohmann::json(nullptr);
}

// Count, median, 99th percentile and longest, in microseconds; null figures
// when there were none.
nlohmann::json service_time_figures(const ServiceTimes& times) {
    // With no times recorded a 0 would read as a very fast answer, hence null.
    auto figure = [&](std::int64_t us) {
        return times.count > 0 ? nlohmann::json(us) : nlohmann::json(nullptr);
    };
    return {{"count", times.count},
            {"p50", figure(service_time_percentile(times, 0.50))},
            {"p99", figure(service_time_percentile(times, 0.99))},
            {"max", figure(times.max_us)}};
}

}  // namespace

CostSample sample_cost() {
    CostSample sample;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    sample.wall_seconds = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    rusage usage{};
    // If the call fails, both CPU times stay at 0 and the wall time is still valid.
    if (getrusage(RUSAGE_SELF, &usage) == 0) {
        sample.user_seconds = seconds_of(usage.ru_utime);
        sample.system_seconds = seconds_of(usage.ru_stime);
    }
    return sample;
}

std::string stats_json(const StationCounters& counters, const CostSample& start,
                       const CostSample& end) {
    // An explicit object prints as {} when no command was counted; a default json value would
    // print as null.
    nlohmann::json by_command = nlohmann::json::object();
    for (const auto& [command, n] : counters.requests_by_command)
        by_command[command_name(command)]["requests"] = n;
    for (const auto& [command, n] : counters.repeats_by_command)
        by_command[command_name(command)]["repeats"] = n;
    // A command may be in one map and not the other. The missing count is filled with 0, so each
    // entry has both keys.
    for (auto& entry : by_command) {
        for (const char* key : {"requests", "repeats"}) {
            if (!entry.contains(key))
                entry[key] = 0;
        }
    }
    const double wall = end.wall_seconds - start.wall_seconds;
    const double user = end.user_seconds - start.user_seconds;
    const double system = end.system_seconds - start.system_seconds;
    const double requests = static_cast<double>(counters.requests);
    // From the first request to the last: the span in which units were talking.
    const double active =
        counters.first_request_ms < 0
            ? 0.0
            : static_cast<double>(counters.last_request_ms - counters.first_request_ms) / 1000.0;
    // With a single request first and last coincide, so active is 0 and requests_per_active_second
    // is null. For the CPU figure, 1.5 s user and 0.5 s system over 1000 requests give 2,000,000 /
    // 1000 = 2000 us.
    nlohmann::json stats = {
        {"requests", counters.requests},
        {"repeats", counters.repeats},
        {"replies", counters.replies},
        {"dropped", counters.dropped},
        {"dropped_by_reason", counters.dropped_by_reason},
        {"by_command", by_command},
        {"runs_ended", counters.runs_ended},
        {"commits", counters.commits},
        {"write_conflicts", counters.write_conflicts},
        {"reconnects", counters.reconnects},
        {"service_time_us", service_time_figures(counters.service_time)},
        {"answered_after_question", counters.answered_after_question},
        {"wall_seconds", wall},
        {"cpu_user_seconds", user},
        {"cpu_system_seconds", system},
        {"active_seconds", active},
        {"requests_per_second", ratio(requests, wall)},
        {"requests_per_active_second", ratio(requests, active)},
        {"cpu_us_per_request", ratio((user + system) * 1e6, requests)},
    };
    return stats.dump(2) + "\n";
}

}  // namespace station
