/*
 * Checks the device request numbers and the rule that turns an operator's reply into pass or fail,
 * without opening a device. The request numbers are rebuilt from their parts and also compared
 * with literals, so an error in the helper cannot hide one in the constants. The reply rule runs
 * over a table of flag and answer pairs.
 */
#include "diagnostics/ledtest.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "diagnostics/misctest.h"
#include "hostlink/pktsend.h"

namespace {

// The BSD request encoding: direction bits, argument size, group, number.
constexpr unsigned long bsd_request(unsigned long direction, unsigned long size, char group,
                                    unsigned long number) {
    // The size takes 13 bits from bit 16 and the group starts at bit 8. For the LED read,
    // 0x40000000, 4 << 16, 'W' (0x57) << 8 and 4 combine to 0x40045704.
    return direction | ((size & 0x1FFFUL) << 16) | (static_cast<unsigned long>(group) << 8) |
           number;
}
constexpr unsigned long kBsdOut = 0x40000000UL;   // the device fills the argument
constexpr unsigned long kBsdIn = 0x80000000UL;    // the program passes the argument
constexpr unsigned long kBsdVoid = 0x20000000UL;  // no argument

TEST(LedDeviceRequests, UseTheBsdEncodingOfTheWatchdogAndFpga) {
    EXPECT_EQ(WTCHDG_GET_LEDS, bsd_request(kBsdOut, sizeof(int), 'W', 4));
    EXPECT_EQ(WTCHDG_SET_LEDS, bsd_request(kBsdIn, sizeof(int), 'W', 5));
    EXPECT_EQ(FPGA_WAIT_RESET_BUTTON, bsd_request(kBsdVoid, 0, 'F', 4));
    EXPECT_EQ(WTCHDG_GET_LEDS, 0x40045704UL);
    EXPECT_EQ(WTCHDG_SET_LEDS, 0x80045705UL);
    EXPECT_EQ(FPGA_WAIT_RESET_BUTTON, 0x20004604UL);
}

struct AnswerCase {
    bool answered;
    int answer;
    bool passes;
};

class LedAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(LedAnswerTest, OnlyARefusalOrNoAnswerFails) {
    EXPECT_EQ(led_answer_passes(GetParam().answered, GetParam().answer), GetParam().passes);
}

// The answer as a word: yes, no, or the number ("minus_1" for -1).
std::string answer_word(int answer) {
    if (answer == ANSWER_YES)
        return "yes";
    if (answer == ANSWER_NO)
        return "no";
    // Test names may not contain a minus sign, so negative numbers are spelled out.
    return answer < 0 ? "minus_" + std::to_string(-answer) : std::to_string(answer);
}

void PrintTo(const AnswerCase& c, std::ostream* out) {
    if (c.answered)
        *out << "answered " << c.answer;
    else
        *out << "not answered";
    *out << (c.passes ? " (passes)" : " (fails)");
}

// Unexpected answers such as 0, 42 and -1 pass, because only ANSWER_NO counts as a refusal.
// ANSWER_YES with answered false still fails: the flag outweighs the value.
INSTANTIATE_TEST_SUITE_P(Answers, LedAnswerTest,
                         testing::Values(AnswerCase{true, ANSWER_YES, true},
                                         AnswerCase{true, ANSWER_NO, false},
                                         AnswerCase{true, 0, true}, AnswerCase{true, 42, true},
                                         AnswerCase{true, -1, true},
                                         AnswerCase{false, ANSWER_YES, false},
                                         AnswerCase{false, 0, false}),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                             // The two prefixes keep names apart when the same answer appears both
                             // with and without a reply.
                             return info.param.answered
                                        ? "answered_" + answer_word(info.param.answer)
                                        : "no_answer_with_" + answer_word(info.param.answer);
                         });

}  // namespace
