/*
 * Builds the lines an operator reads and turns typed or scripted words into protocol answer codes;
 * it does no input or output itself. Message text goes through terminal_safe before the colour
 * codes are added around it, so the station's own codes are not escaped with it. scripted_answer
 * tries operator_answer first and falls back to a number.
 */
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
        case wire::message_title:
            return "\033[1;36m";  // bold cyan
        case wire::message_end:
            return "\033[1m";  // bold
        case wire::message_failure:
            return "\033[1;31m";  // bold red
        default:
            return "\033[32m";  // green
    }
}

// Drops blanks anywhere, not just at the ends: "Y e s" gives "yes". The casts matter because
// isspace and tolower are undefined for negative values other than EOF, which a plain char can
// hold for bytes above 0x7F.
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

// Ends without a newline, which leaves the cursor on the prompt's line for the answer.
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
        case wire::message_info:
            return "info";
        case wire::message_title:
            return "title";
        case wire::message_end:
            return "end";
        case wire::message_failure:
            return "failure";
        default:
            return "status " + std::to_string(status);
    }
}

std::string answer_words(int answer) {
    if (answer == wire::answer_yes)
        return "yes";
    if (answer == wire::answer_no)
        return "no";
    return std::to_string(answer);
}

std::optional<int> operator_answer(const std::string& line) {
    std::string word = trimmed_lower(line);
    if (word == "y" || word == "yes")
        return wire::answer_yes;
    if (word == "n" || word == "no")
        return wire::answer_no;
    return std::nullopt;
}

std::optional<int> scripted_answer(const std::string& word) {
    if (auto answer = operator_answer(word))
        return answer;
    std::string text = trimmed_lower(word);
    // strtol would read an empty text as 0 with end at the terminator, so a blank word would pass
    // as answer 0.
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    // end stops at the first character that is not part of the number, so "12x" is refused. Where
    // long has 64 bits, 3000000000 is refused here as above INT32_MAX before the cast could change
    // it.
    if (*end != '\0' || value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace station
