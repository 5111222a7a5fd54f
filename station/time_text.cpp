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

long long wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace station
