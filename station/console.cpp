#include "console.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "text_bytes.h"
#include "wire.h"

namespace station {

namespace {

const char* const kReset = "\033[0m";

const char* status_colour(int status) {
    switch (status) {
        case MSG_TITLE:
            return "\033[1;36m";  // bold cyan
        case MSG_END:
            return "\033[1m";  // bold
        case MSG_FAILURE:
            return "\033[1;31m";  // bold red
        default:
            return "\033[32m";  // green
    }
}

std::string trimmed_lower(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c)))
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::string label(const std::string& unit) {
    return "[" + unit + "] ";
}

}  // namespace

std::string terminal_safe(const std::string& text) {
    return non_utf8_escaped(text, true);
}

std::string message_line(const std::string& unit, int status, const std::string& text,
                         bool colour) {
    if (!colour)
        return label(unit) + terminal_safe(text) + "\n";
    return label(unit) + status_colour(status) + terminal_safe(text) + kReset + "\n";
}

std::string question_prompt(const std::string& unit, const std::string& text, bool colour) {
    std::string question = "QUESTION: " + terminal_safe(text) + " [y/n] ";
    if (!colour)
        return label(unit) + question;
    return label(unit) + "\033[1;33m" + question + kReset;
}

std::string note_line(const std::string& unit, const std::string& text, bool colour) {
    if (!colour)
        return label(unit) + "-- " + terminal_safe(text) + "\n";
    return label(unit) + "\033[2m-- " + terminal_safe(text) + kReset + "\n";
}

std::string status_word(int status) {
    switch (status) {
        case MSG_INFO:
            return "info";
        case MSG_TITLE:
            return "title";
        case MSG_END:
            return "end";
        case MSG_FAILURE:
            return "failure";
        default:
            return "status " + std::to_string(status);
    }
}

std::string answer_words(int answer) {
    if (answer == ANSWER_YES)
        return "yes";
    if (answer == ANSWER_NO)
        return "no";
    return std::to_string(answer);
}

std::optional<int> operator_answer(const std::string& line) {
    std::string word = trimmed_lower(line);
    if (word == "y" || word == "yes")
        return ANSWER_YES;
    if (word == "n" || word == "no")
        return ANSWER_NO;
    return std::nullopt;
}

std::optional<int> scripted_answer(const std::string& word) {
    if (auto answer = operator_answer(word))
        return answer;
    std::string text = trimmed_lower(word);
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace station
