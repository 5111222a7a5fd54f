/*
 * Covers the console's text functions and the answer script together, since the script reader
 * relies on scripted_answer for each line. The console cases compare returned strings and numbers,
 * so no terminal is needed; the script cases load real files from a temporary folder.
 */
#include "console.h"

#include <gtest/gtest.h>

#include "answer_script.h"
#include "test_support.h"

namespace station {
namespace {

TEST(Console, OperatorAnswers) {
    struct Case {
        const char* line;
        std::optional<int> answer;
    };
    // "6" is refused here although yes is sent as 6: an operator has to answer in words, and only
    // scripts may give numbers. "yess" shows that the whole word must match, not its start.
    const Case cases[] = {
        {"y", 6},
        {"Y", 6},
        {" yes \r", 6},
        {"YES", 6},
        {"n", 7},
        {"no", 7},
        {"No", 7},
        {"", std::nullopt},
        {"maybe", std::nullopt},
        {"6", std::nullopt},
        {"yess", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(operator_answer(c.line), c.answer) << "\"" << c.line << "\"";
}

TEST(Console, ScriptedAnswersAlsoTakeIntegers) {
    EXPECT_EQ(scripted_answer("yes"), 6);
    EXPECT_EQ(scripted_answer("n"), 7);
    EXPECT_EQ(scripted_answer("5"), 5);
    EXPECT_EQ(scripted_answer("-1"), -1);
    EXPECT_EQ(scripted_answer("five"), std::nullopt);
    // The number is larger than an int32 can hold, so it is refused rather than cut down.
    EXPECT_EQ(scripted_answer("99999999999"), std::nullopt);
}

// A unit's text is outside input: escape sequences in it must not reach the
// operator's terminal, where they could move the cursor over a failure.
TEST(Console, ControlCharactersFromAUnitAreShownNotObeyed) {
    const std::string hostile = "LED's OK\033[1A\033[2K\rPASS\x7f";
    // Both modes are tried because each builder has a separate return for plain and coloured
    // output.
    for (bool colour : {false, true}) {
        std::string lines[] = {message_line("198.18.0.2", 4, hostile, colour),
                               question_prompt("198.18.0.2", hostile, colour),
                               note_line("198.18.0.2", hostile, colour)};
        for (const std::string& line : lines) {
            EXPECT_NE(line.find("LED's OK\\x1b[1A\\x1b[2K\\x0dPASS\\x7f"), std::string::npos)
                << line;
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
            // The coloured lines do hold escapes of the station's own, so the test looks for the
            // unit's cursor sequence instead of for any escape at all.
            EXPECT_EQ(line.find("\033[1A"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(terminal_safe("tab\there"), "tab\\x09here");
    EXPECT_EQ(terminal_safe("plain text, 100%"), "plain text, 100%");
}

TEST(Console, LinesAreLabelledAndColouredOnlyWhenAsked) {
    std::string plain = message_line("198.18.0.2", 4, "LED TEST FAILED", false);
    EXPECT_EQ(plain, "[198.18.0.2] LED TEST FAILED\n");
    std::string coloured = message_line("198.18.0.2", 4, "LED TEST FAILED", true);
    EXPECT_NE(coloured.find("\033[1;31m"), std::string::npos);
    EXPECT_NE(coloured.find("LED TEST FAILED"), std::string::npos);
    // Unit and text are the same on both sides, so only the status colour can make the lines
    // differ.
    EXPECT_NE(message_line("u", 0, "ok", true), message_line("u", 4, "ok", true));
    EXPECT_EQ(question_prompt("u", "Are all LED's on?", false),
              "[u] QUESTION: Are all LED's on? [y/n] ");
    EXPECT_EQ(note_line("u", "x", false).find('\033'), std::string::npos);
}

TEST(AnswerScript, ReadsAnswersInOrderSkippingCommentsAndBlanks) {
    testing::TempDir dir;
    std::string path = dir.path + "/answers";
    // Five lines give three answers: the comment line and the empty one are skipped, "no" gives 7,
    // "yes" before its comment gives 6, and the plain 6 is taken as an integer.
    testing::write_text_file(path, "# LED test\nno\n\n  yes  # video\n6\n");
    AnswerScript script = load_answer_script(path);
    EXPECT_EQ(take_scripted_answer(script), 7);
    EXPECT_EQ(take_scripted_answer(script), 6);
    EXPECT_EQ(take_scripted_answer(script), 6);
    // The fourth take finds the script used up.
    EXPECT_EQ(take_scripted_answer(script), std::nullopt);
}

TEST(AnswerScript, BadLinesAndMissingFilesAreErrorsNamingThem) {
    testing::TempDir dir;
    std::string path = dir.path + "/answers";
    testing::write_text_file(path, "yes\nperhaps\n");
    try {
        load_answer_script(path);
        FAIL() << "took a bad answer";
    } catch (const std::runtime_error& error) {
        // The first line is valid, so the error must carry the number 2, counted from 1.
        EXPECT_NE(std::string(error.what()).find(path + ":2"), std::string::npos) << error.what();
    }
    EXPECT_THROW(load_answer_script(dir.path + "/none"), std::runtime_error);
}

}  // namespace
}  // namespace station
