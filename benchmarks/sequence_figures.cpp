/*
 * Reads a run's JSON record and turns its message times into figures for a report. Timestamps
 * become milliseconds since 1970, neighbouring messages become named stretches, and the spread and
 * ratio helpers format the results. Messages without a readable time are dropped before any
 * difference is taken, so the stretches and the total rest on the same list.
 */
#include "sequence_figures.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace sequence {

// An empty set returns the default Spread; an even count averages the two middle values, so 1, 2,
// 3, 4 gives 2.5.
Spread spread_of(std::vector<double> values) {
    Spread spread;
    if (values.empty())
        return spread;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    spread.median = values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    spread.low = values.front();
    spread.high = values.back();
    return spread;
}

namespace {

// The number written with count digits at text[at], or -1.
int digits_at(const std::string& text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

double station_time_ms(const std::string& text) {
    // 2026-12-21T01:58:27.872Z
    const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != shape.size())
        return -1;
    // Checks only the separators; digits_at checks the places marked d.
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] != 'd' && text[i] != shape[i])
            return -1;
    }
    struct tm fields {};
    fields.tm_year = digits_at(text, 0, 4) - 1900;
    fields.tm_mon = digits_at(text, 5, 2) - 1;
    fields.tm_mday = digits_at(text, 8, 2);
    fields.tm_hour = digits_at(text, 11, 2);
    fields.tm_min = digits_at(text, 14, 2);
    fields.tm_sec = digits_at(text, 17, 2);
    int millis = digits_at(text, 20, 3);
    // A failed digits_at gives -1, which the offsets turn into -1901 for the year and -2 for the
    // month. Month 00 becomes -1 and is refused as well.
    if (fields.tm_year < -1900 || fields.tm_mon < 0 || fields.tm_mday < 0 || fields.tm_hour < 0 ||
        fields.tm_min < 0 || fields.tm_sec < 0 || millis < 0)
        return -1;
    // timegm reads the fields as UTC, as the Z demands, whatever the local time zone.
    time_t seconds = timegm(&fields);
    return static_cast<double>(seconds) * 1000.0 + millis;
}

namespace {

std::vector<std::pair<std::string, double>> timed_messages(const nlohmann::json& record) {
    std::vector<std::pair<std::string, double>> messages;
    if (!record.is_object() || !record.contains("messages") || !record["messages"].is_array())
        return messages;
    for (const auto& message : record["messages"]) {
        if (!message.is_object())
            continue;
        double at = station_time_ms(message.value("at", ""));
        if (at >= 0)
            messages.emplace_back(message.value("text", ""), at);
    }
    return messages;
}

// "video: 3 of 5" becomes "video"; without a colon the whole text is used, up to 32 characters.
std::string stretch_name(const std::string& text) {
    std::string name = text.substr(0, text.find(':'));
    return name.size() > 32 ? name.substr(0, 32) : name;
}

}  // namespace

// Each stretch is named after the message that ends it. Times of 1000, 1250 and 1900 give 250 and
// 650; fewer than two messages give none.
std::vector<Stretch> stretches_of(const nlohmann::json& record) {
    auto messages = timed_messages(record);
    std::vector<Stretch> stretches;
    for (size_t i = 1; i < messages.size(); ++i)
        stretches.push_back(
            {stretch_name(messages[i].first), messages[i].second - messages[i - 1].second});
    return stretches;
}

// A single message gives 0, which differs from the -1 for none.
double recorded_ms(const nlohmann::json& record) {
    auto messages = timed_messages(record);
    return messages.empty() ? -1 : messages.back().second - messages.front().second;
}

// An empty result means the record is usable. The verdict is checked first, so a failed run
// reports that and not how it ended.
std::string record_problem(const nlohmann::json& record) {
    if (!record.is_object())
        return "no record";
    std::string verdict = record.value("verdict", "");
    if (verdict != "PASS")
        return "verdict " + (verdict.empty() ? std::string("missing") : verdict);
    std::string end = record.value("end_reason", "");
    if (end != "end marker")
        return "ended by " + (end.empty() ? std::string("nothing recorded") : end);
    return "";
}

// Median 2.5, low 1 and high 4 with one decimal give "2.5 [1.0-4.0]".
std::string spread_text(const Spread& spread, int decimals) {
    char text[96];
    std::snprintf(text, sizeof text, "%.*f [%.*f-%.*f]", decimals, spread.median, decimals,
                  spread.low, decimals, spread.high);
    return text;
}

std::string ratio_text(double value, double base) {
    if (base == 0)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value / base);
    return text;
}

}  // namespace sequence
