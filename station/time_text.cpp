/*
 * Converts between epoch times and text through std::tm, handling the milliseconds apart because
 * that structure has no field for them.
 */
#include "time_text.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace station {

std::string date_argument_text(std::time_t when, bool local_zone) {
    std::tm fields{};
    if (local_zone) {
        localtime_r(&when, &fields);
    } else {
        gmtime_r(&when, &fields);
    }
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M.%S", &fields);
    return text;
}

std::string iso_utc_text(long long epoch_ms) {
    std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
    // 1059829500123 splits into second 1059829500 and 123 milliseconds, which are written as .123Z
    // right after the n characters from strftime.
    int millis = static_cast<int>(epoch_ms % 1000);
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", millis);
    return text;
}

// As 0 stands for unreadable text, the epoch itself cannot be told from a failure, and times
// before it are refused.
long long parse_iso_utc_ms(const std::string& text) {
    std::tm fields{};
    const char* rest = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &fields);
    // Then exactly ".mmmZ".
    if (!rest || std::strlen(rest) != 5 || rest[0] != '.' || rest[4] != 'Z')
        return 0;
    int millis = 0;
    for (int i = 1; i <= 3; ++i) {
        if (rest[i] < '0' || rest[i] > '9')
            return 0;
        millis = millis * 10 + (rest[i] - '0');
    }
    // timegm takes the fields as UTC, where mktime would apply the local zone.
    std::time_t seconds = timegm(&fields);
    if (seconds < 0)
        return 0;
    return static_cast<long long>(seconds) * 1000 + millis;
}

long long wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace station
