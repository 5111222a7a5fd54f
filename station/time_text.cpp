#include "time_text.h"

#include <chrono>
#include <cstdio>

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
    int millis = static_cast<int>(epoch_ms % 1000);
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    char text[40];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", millis);
    return text;
}

long long parse_iso_utc_ms(const std::string& text) {
    std::tm fields{};
    int millis = 0;
    char zone = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &fields.tm_year, &fields.tm_mon,
                    &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &millis,
                    &zone) != 8 ||
        zone != 'Z')
        return 0;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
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
