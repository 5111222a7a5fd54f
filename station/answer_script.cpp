/*
 * Turns a text file into a queue of integer answers and hands them out one at a time. Loading
 * checks the whole file, so one bad line throws before any answer is handed out; taking an answer
 * only moves an index through the loaded vector.
 */
#include "answer_script.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "console.h"

namespace station {
namespace {

std::runtime_error not_an_answer(const std::string& path, int line_number,
                                 const std::string& line) {
    return std::runtime_error(path + ":" + std::to_string(line_number) +
                              ": not an answer (yes, no or an integer): " + line);
}

}  // namespace

AnswerScript load_answer_script(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    AnswerScript script;
    std::string line;
    int line_number = 0;
    while (std::getline(in, line)) {
        ++line_number;
        std::string content = line.substr(0, line.find('#'));
        // A carriage return counts as blank, so an empty line ending in CRLF is skipped too.
        if (content.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        auto answer = scripted_answer(content);
        if (!answer)
            throw not_an_answer(path, line_number, line);
        script.answers.push_back(*answer);
    }
    return script;
}

std::optional<int> take_scripted_answer(AnswerScript& script) {
    // A used-up script stays used up: nothing here sets next back.
    if (script.next >= script.answers.size())
        return std::nullopt;
    return script.answers[script.next++];
}

}  // namespace station
