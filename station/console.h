#pragma once
// The operator's console: every unit's messages as lines labelled by unit,
// coloured by status on a terminal, and the units' questions, one at a time.

#include <optional>
#include <string>

namespace station {

// text as it may reach the operator's terminal: control characters (a unit
// could send escape sequences that rewrite the screen) and bytes that are not
// part of valid UTF-8 shown as \xHH.
std::string terminal_safe(const std::string& text);

// A status message line: "[unit] text", coloured by status when colour is on.
std::string message_line(const std::string& unit, int status, const std::string& text, bool colour);

// The prompt for a question of unit.
std::string question_prompt(const std::string& unit, const std::string& text, bool colour);

// A station note about a unit (MAC address offered, run ended...).
std::string note_line(const std::string& unit, const std::string& text, bool colour);

// A status message's kind in words: info, title, end, failure ("status N"
// for a value the protocol does not use).
std::string status_word(int status);

// An answer in words: yes, no, or the number when it is neither.
std::string answer_words(int answer);

// The answer an operator's line means: y/yes gives 6, n/no gives 7 (any case,
// blanks ignored); nothing for anything else.
std::optional<int> operator_answer(const std::string& line);

// The answer a word of --answer or of an answer script means: yes/y/no/n, or
// a plain integer sent as it is; nothing when malformed.
std::optional<int> scripted_answer(const std::string& word);

}  // namespace station
