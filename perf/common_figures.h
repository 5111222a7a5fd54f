#pragma once
// What the benchmarks share in timing and summing up their runs: the clock,
// median and range, ratios as text, and the station's record times.

#include <string>
#include <vector>

namespace figures {

// Milliseconds on the monotonic clock.
double now_ms();

// Median, smallest and largest of a set of values.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

// The spread of values (the mean of the middle two for an even count); all
// zero for an empty set.
Spread spread_of(std::vector<double> values);

// Reads an option's value, a whole decimal number in low..high, from all of
// text (leading blanks allowed, as strtol takes them); false, with out
// untouched, when text is not one.
bool parse_number(const char* text, long low, long high, long* out);
bool parse_number(const char* text, int low, int high, int* out);

// value / base with two decimals; "-" when base is 0.
std::string ratio_text(double value, double base);

// Milliseconds since the epoch of a station time such as
// "2026-12-21T01:58:27.872Z" (every field its fixed width); -1 when the text
// is not one.
double station_time_ms(const std::string& text);

}  // namespace figures
