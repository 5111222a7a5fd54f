/*
 * Turns a station's JSON record into figures: the time between successive messages, the whole
 * recorded span, and the reason a run doesn't count as passed. Stretches and span are built from
 * the same filtered message list, so the stretches add up to the span whenever there is at least
 * one message.
 */
#include "sequence_figures.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace sequence {

namespace {

std::vector<std::pair<std::string, double>> timed_messages(const nlohmann::json& record) {
    std::vector<std::pair<std::string, double>> messages;
    if (!record.is_object() || !record.contains("messages") || !record["messages"].is_array())
        return messages;
    for (const auto& message : record["messages"]) {
        if (!message.is_object())
            continue;
        double at = station_time_ms(message.value("at", ""));
        // A negative time marks a message to leave out; the next stretch then runs from the last
        // message kept.
        if (at >= 0)
            messages.emplace_back(message.value("text", ""), at);
    }
    return messages;
}

std::string stretch_name(const std::string& text) {
    // Without a colon, find gives npos and substr keeps the whole text.
    std::string name = text.substr(0, text.find(':'));
    return name.size() > 32 ? name.substr(0, 32) : name;
}

}  // namespace

std::vector<Stretch> stretches_of(const nlohmann::json& record) {
    auto messages = timed_messages(record);
    std::vector<Stretch> stretches;
    // Messages at 100, 130 and 190 ms give stretches of 30 and 60, each named after the message
    // that ends it. Fewer than two messages give none.
    for (size_t i = 1; i < messages.size(); ++i)
        stretches.push_back(
            {stretch_name(messages[i].first), messages[i].second - messages[i - 1].second});
    return stretches;
}

double recorded_ms(const nlohmann::json& record) {
    auto messages = timed_messages(record);
    // A single message gives 0; -1 means there was none with a usable time.
    return messages.empty() ? -1 : messages.back().second - messages.front().second;
}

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

std::string spread_text(const Spread& spread, int decimals) {
    char text[96];
    // Each precision is passed as an argument: median 12.34, low 10 and high 15 with one decimal
    // give "12.3 [10.0-15.0]".
    std::snprintf(text, sizeof text, "%.*f [%.*f-%.*f]", decimals, spread.median, decimals,
                  spread.low, decimals, spread.high);
    return text;
}

}  // namespace sequence
