/*
 * Checks the time texts against fixed values, a changed local zone, malformed input and the
 * system's clock.
 */
#include "time_text.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

namespace station {
namespace {

// One moment in both units: when in seconds, ms in milliseconds, each beside the text expected for
// it.
struct TimeCase {
    std::time_t when;
    const char* date_argument;
    long long ms;
    const char* iso;
};

TEST(TimeText, DateArgumentIsUtcCcyymmddHHMMdotSS) {
    const TimeCase cases[] = {
        {0, "197001010000.00", 0, "1970-01-01T00:00:00.000Z"},
        {1059829500, "200308021305.00", 1059829500123LL, "2003-08-02T13:05:00.123Z"},
        {1798761599, "202612312359.59", 1798761599999LL, "2026-12-31T23:59:59.999Z"},
    };
    for (const TimeCase& c : cases) {
        EXPECT_EQ(date_argument_text(c.when, false), c.date_argument);
        EXPECT_EQ(iso_utc_text(c.ms), c.iso);
    }
}

TEST(TimeText, LocalZoneShiftsTheText) {
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate the string getenv returned.
    std::string saved_value = saved ? saved : "";
    // EST5 is a POSIX zone five hours behind UTC without daylight saving, so 13:05 UTC must read
    // 08:05.
    setenv("TZ", "EST5", 1);
    tzset();
    std::string local = date_argument_text(1059829500, true);
    // The zone is put back before the check, so later tests in this process see the one they
    // started with.
    if (saved) {
        setenv("TZ", saved_value.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
    EXPECT_EQ(local, "200308020805.00");
}

// Milliseconds since the epoch on CLOCK_REALTIME, the clock system_clock reads.
// std::time() is not a fair reference: it reads the coarse clock, which can lag
// this one by a tick just after a second begins.
long long realtime_ms() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TEST(TimeText, IsoTextReadsBackToItsMillisecondsAndNothingElseDoes) {
    for (long long ms : {0LL, 1797827969005LL, 4102444799999LL})
        EXPECT_EQ(parse_iso_utc_ms(iso_utc_text(ms)), ms) << iso_utc_text(ms);
    // Apart from the empty text, each breaks the form in one place, such as a missing fraction,
    // two digits or a letter among them.
    for (const char* bad :
         {"", "2026-12-21T07:00:00Z", "2026-12-21T07:00:00.12Z", "2026-12-21T07:00:00.123",
          "2026-12-21T07:00:00.123Zx", "2026-12-21 07:00:00.123Z", "2026-12-21T07:00:00.1a3Z"})
        EXPECT_EQ(parse_iso_utc_ms(bad), 0) << "\"" << bad << "\"";
}

TEST(TimeText, WallClockAgreesWithTheSystemClock) {
    // Readings on both sides bracket the value, so no tolerance is needed as long as the clock is
    // not set back in between.
    long long before = realtime_ms();
    long long now = wall_clock_ms();
    long long after = realtime_ms();
    EXPECT_LE(before, now) << "wall_clock_ms() gave a time before CLOCK_REALTIME read before it";
    EXPECT_LE(now, after) << "wall_clock_ms() gave a time after CLOCK_REALTIME read after it";
}

}  // namespace
}  // namespace station
