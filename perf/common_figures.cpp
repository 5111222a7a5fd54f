/*
 * Supplies stateless helpers, callable in any order, that turn option text, measured values and
 * timestamps into checked numbers or short strings. The int parser delegates to the long one, so
 * both accept the same syntax. Bad input comes back as a return value, such as false, -1 or a
 * dash, not as an exception.
 */
#include "common_figures.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace figures {

double now_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

bool parse_number(const char* text, long low, long high, long* out) {
    char* end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an old error
    // would reject good text.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        return false;
    *out = value;
    return true;
}

bool parse_number(const char* text, int low, int high, int* out) {
    long value = 0;
    // The int bounds passed down guarantee that the narrowing below loses nothing.
    if (!parse_number(text, static_cast<long>(low), static_cast<long>(high), &value))
        return false;
    *out = static_cast<int>(value);
    return true;
}

Spread spread_of(std::vector<double> values) {
    Spread spread;
    if (values.empty())
        return spread;
    std::sort(values.begin(), values.end());
    // For 1, 2, 3, 4 middle is 2, so elements 1 and 2 average to 2.5.
    size_t middle = values.size() / 2;
    spread.median =
        values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    spread.low = values.front();
    spread.high = values.back();
    return spread;
}

std::string ratio_text(double value, double base) {
    if (base == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value / base);
    return text;
}

double station_time_ms(const std::string& text) {
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != shape.size())
        return -1;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (shape[i] == 'd' ? !digit : text[i] != shape[i])
            return -1;
    }
    auto field = [&](size_t at, size_t width) {
        int value = 0;
        for (size_t i = at; i < at + width; ++i)
            value = value * 10 + (text[i] - '0');
        return value;
    };
    std::tm time{};
    time.tm_year = field(0, 4) - 1900;
    time.tm_mon = field(5, 2) - 1;
    time.tm_mday = field(8, 2);
    time.tm_hour = field(11, 2);
    time.tm_min = field(14, 2);
    time.tm_sec = field(17, 2);
    // timegm reads the fields as UTC, whatever the local zone; milliseconds are added afterwards
    // because tm has no place for them.
    return static_cast<double>(timegm(&time)) * 1000.0 + field(20, 3);
}

}  // namespace figures
