#pragma once
// Unattended answers: a script file of answers given to the units' questions
// in the order they are asked.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace station {

struct AnswerScript {
    std::vector<int> answers;
    std::size_t next = 0;
};

// Reads a script: one answer per line (yes, no, y, n or an integer); blank
// lines and text after '#' are ignored. Throws std::runtime_error naming the
// file and line when it cannot be read or a line is not an answer.
AnswerScript load_answer_script(const std::string& path);

// The next answer of the script, if any is left.
std::optional<int> take_scripted_answer(AnswerScript& script);

}  // namespace station
