/*
 * Checks the JSON that stats_json makes of hand-filled counters and two cost samples: totals,
 * counts by command, rates, and service-time percentiles. The inputs are fixed, so the expected
 * figures can be worked out by hand. Only the last test reads the real clocks, through
 * sample_cost.
 */
#include "load_stats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wire.h"

namespace station {
namespace {

TEST(LoadStats, CountsByCommandAndDividesTheCost) {
    StationCounters counters;
    counters.requests = 40;
    counters.repeats = 3;
    counters.replies = 42;
    counters.dropped = 1;
    counters.dropped_by_reason["short"] = 1;
    counters.runs_ended = 2;
    counters.requests_by_command[wire::post_message] = 30;
    counters.requests_by_command[wire::get_time] = 10;
    counters.repeats_by_command[wire::message_box] = 3;
    counters.first_request_ms = 5000;
    counters.last_request_ms = 5500;
    // Wall, user and system seconds: between the samples 2 s pass, with 0.03 s of user and 0.01 s
    // of system time.
    CostSample start{100.0, 1.0, 0.5};
    CostSample end{102.0, 1.03, 0.51};

    auto stats = nlohmann::json::parse(stats_json(counters, start, end));
    EXPECT_EQ(stats["requests"], 40);
    EXPECT_EQ(stats["repeats"], 3);
    EXPECT_EQ(stats["replies"], 42);
    EXPECT_EQ(stats["dropped_by_reason"]["short"], 1);
    EXPECT_EQ(stats["runs_ended"], 2);
    // A command counted only among requests, or only among repeats, still shows both figures, the
    // other as 0.
    EXPECT_EQ(stats["by_command"]["CMD_POST_MESSAGE"],
              (nlohmann::json{{"requests", 30}, {"repeats", 0}}));
    EXPECT_EQ(stats["by_command"]["CMD_MESSAGE_BOX"],
              (nlohmann::json{{"requests", 0}, {"repeats", 3}}));
    EXPECT_DOUBLE_EQ(stats["wall_seconds"].get<double>(), 2.0);
    EXPECT_NEAR(stats["requests_per_second"].get<double>(), 20.0, 1e-9);
    // From the first request at 5000 ms to the last at 5500 ms is 0.5 s, so 40 requests make 80 a
    // second.
    EXPECT_DOUBLE_EQ(stats["active_seconds"].get<double>(), 0.5);
    EXPECT_NEAR(stats["requests_per_active_second"].get<double>(), 80.0, 1e-9);
    // 0.04 s of CPU over 40 requests: 1000 us each.
    EXPECT_NEAR(stats["cpu_us_per_request"].get<double>(), 1000.0, 1e-6);
}

TEST(LoadStats, NoRequestsGiveNoPerRequestFigure) {
    // The same sample serves as start and end, so the wall time is zero as well; the rates must be
    // null and not the result of dividing by zero.
    CostSample start{5.0, 0.0, 0.0};
    auto stats = nlohmann::json::parse(stats_json(StationCounters{}, start, start));
    EXPECT_EQ(stats["requests"], 0);
    EXPECT_TRUE(stats["cpu_us_per_request"].is_null());
    EXPECT_TRUE(stats["requests_per_second"].is_null());
    EXPECT_EQ(stats["active_seconds"], 0.0);
    EXPECT_TRUE(stats["requests_per_active_second"].is_null());
    EXPECT_TRUE(stats["by_command"].empty());
}

TEST(LoadStats, ServiceTimesCommitsAndTheOperatorsAnswersAreReported) {
    StationCounters counters;
    counters.requests = 101;
    // Ninety-nine times of 40 us and one of 5000: the 99th percentile still falls on 40, and only
    // the maximum shows the slow one.
    for (int i = 1; i <= 100; ++i)
        add_service_time(counters.service_time, i < 100 ? 40 : 5000);
    counters.answered_after_question = 1;
    counters.commits = 7;
    CostSample start{5.0, 0.0, 0.0};
    auto stats = nlohmann::json::parse(stats_json(counters, start, start));
    EXPECT_EQ(stats["service_time_us"],
              (nlohmann::json{{"count", 100}, {"p50", 40}, {"p99", 40}, {"max", 5000}}));
    EXPECT_EQ(stats["answered_after_question"], 1);
    EXPECT_EQ(stats["commits"], 7);

    stats = nlohmann::json::parse(stats_json(StationCounters{}, start, start));
    EXPECT_EQ(stats["service_time_us"]["count"], 0);
    for (const char* figure : {"p50", "p99", "max"})
        EXPECT_TRUE(stats["service_time_us"][figure].is_null()) << figure;
}

TEST(LoadStats, SamplesMoveForward) {
    CostSample first = sample_cost();
    // volatile keeps the compiler from dropping the loop, so CPU time is really spent between the
    // samples.
    volatile double sink = 0;
    for (int i = 0; i < 2000000; ++i)
        sink = sink + i;
    CostSample second = sample_cost();
    EXPECT_GT(first.wall_seconds, 0);
    // Equal is accepted too, since a clock may be too coarse to show the loop.
    EXPECT_GE(second.wall_seconds, first.wall_seconds);
    EXPECT_GE(second.user_seconds + second.system_seconds,
              first.user_seconds + first.system_seconds);
}

}  // namespace
}  // namespace station
