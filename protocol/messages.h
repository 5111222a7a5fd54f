#pragma once
// What a status message says it is, and the operator's answers to a question.

#include <cstdint>

namespace wire {

// Status values of a posted message (its first int32). Value 3 is not used.
inline constexpr std::int32_t message_info = 0;     // a line of the test's progress
inline constexpr std::int32_t message_title = 1;    // the run's banner: a run begins
inline constexpr std::int32_t message_end = 2;      // the run's end marker
inline constexpr std::int32_t message_failure = 4;  // a test failed

// Answers to a message box (the reply's int32).
inline constexpr std::int32_t answer_yes = 6;
inline constexpr std::int32_t answer_no = 7;

}  // namespace wire
