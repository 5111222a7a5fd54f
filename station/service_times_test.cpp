/*
 * Checks the percentiles through the public functions alone: exact results for short times, a
 * bounded error for long ones, and the edges where one more time moves the rank or none was noted.
 */
#include "service_times.h"

#include <gtest/gtest.h>

namespace station {
namespace {

TEST(ServiceTimes, ShortTimesAreExact) {
    ServiceTimes times;
    for (int us = 1; us <= 50; ++us)
        add_service_time(times, us);
    EXPECT_EQ(times.count, 50u);
    EXPECT_EQ(service_time_percentile(times, 0.5), 25);
    // The rank is 49.5 rounded up to 50, so the longest time is returned.
    EXPECT_EQ(service_time_percentile(times, 0.99), 50);
    EXPECT_EQ(service_time_percentile(times, 1.0), 50);
    EXPECT_EQ(times.max_us, 50);
}

TEST(ServiceTimes, LongTimesAreWithinAFewPercent) {
    for (std::int64_t us : {64LL, 100LL, 1000LL, 4095LL, 123456LL, 987654321LL}) {
        ServiceTimes times;
        add_service_time(times, us);
        add_service_time(times, us * 2);
        // With two times the median has rank 1, so it is the upper end of the smaller one's
        // bucket: 1007 for 1000, against a bound of 1032.
        const std::int64_t median = service_time_percentile(times, 0.5);
        EXPECT_GE(median, us) << us;
        EXPECT_LE(median, us + us / 32 + 1) << us;
        EXPECT_EQ(service_time_percentile(times, 0.99), us * 2) << "never above the longest";
    }
}

TEST(ServiceTimes, OneSlowReplyInAHundredIsThe99thPercentileNotTheMedian) {
    ServiceTimes times;
    for (int i = 0; i < 99; ++i)
        add_service_time(times, 10);
    add_service_time(times, 1000000);
    EXPECT_EQ(service_time_percentile(times, 0.5), 10);
    EXPECT_EQ(service_time_percentile(times, 0.99), 10);
    EXPECT_EQ(service_time_percentile(times, 1.0), 1000000);
    // Now 0.99 * 101 is 99.99, which rounds up to rank 100 and passes the 99 fast ones.
    add_service_time(times, 1000000);
    EXPECT_GE(service_time_percentile(times, 0.99), 1000000 - 1000000 / 32);
}

TEST(ServiceTimes, NoneNotedGiveZeroAndNegativeOnesCountAsZero) {
    ServiceTimes times;
    EXPECT_EQ(service_time_percentile(times, 0.5), 0);
    add_service_time(times, -5);
    EXPECT_EQ(times.count, 1u);
    EXPECT_EQ(service_time_percentile(times, 0.5), 0);
}

}  // namespace
}  // namespace station
