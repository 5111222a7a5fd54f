/*
 * Checks the pattern filler and the verdict on a reply without any network. Each row of the table
 * describes one reply: its length, whether the exchange worked, and any damage to the buffer or
 * the sum. The test body builds an intact pattern, applies that damage and compares the verdict.
 */
#include "diagnostics/lantest.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace {

TEST(EchoPattern, ByteIHoldsIModulo256) {
    // The 0xEE prefill (238) differs from the pattern value at each position checked below, so a
    // byte the filler skipped would show.
    std::vector<unsigned char> buf(ECHO_BUFFER_SIZE, 0xEE);
    fill_echo_pattern(buf.data(), ECHO_BUFFER_SIZE);
    for (int i : {0, 1, 255, 256, 257, 1469, 1499})
        EXPECT_EQ(buf[i], i % 256) << "byte " << i;
}

// The running sum over positions 0..size of the pattern.
int32_t pattern_sum(int size) {
    int32_t sum = 0;
    for (int i = 0; i <= size; ++i)
        sum += i % 256;
    return sum;
}

enum Damage { NONE, FIRST_BYTE, BYTE_PAST_REPLY };

struct EchoCase {
    const char* name;
    int size;
    bool exchanged;
    int reply_len;
    Damage damage;
    int32_t checksum_delta;  // added to the right running sum
    EchoVerdict verdict;
};

class EchoCheckTest : public testing::TestWithParam<EchoCase> {};

TEST_P(EchoCheckTest, JudgesTheReply) {
    const EchoCase& c = GetParam();
    std::vector<unsigned char> buf(ECHO_BUFFER_SIZE);
    fill_echo_pattern(buf.data(), ECHO_BUFFER_SIZE);
    if (c.damage == FIRST_BYTE)
        buf[0] ^= 0xFF;
    // For size 4 this turns byte 4 into 5, just outside the payload but inside the checked range.
    if (c.damage == BYTE_PAST_REPLY)
        buf[c.size] ^= 0x01;
    // A sum of unsigned bytes cannot be negative, so -7 would reveal a result that was never
    // written.
    int32_t tested = -7;
    EchoVerdict verdict = check_echo_reply(buf.data(), c.size, c.exchanged, c.reply_len,
                                           pattern_sum(c.size) + c.checksum_delta, &tested);
    EXPECT_EQ(verdict, c.verdict);
    // After a size failure the sum is zero or partial, so it is compared only when every byte was
    // accepted.
    if (c.verdict != ECHO_SIZE_FAILED) {
        EXPECT_EQ(tested, pattern_sum(c.size));
    }
}

// Shown by its name in test output.
void PrintTo(const EchoCase& c, std::ostream* out) {
    *out << c.name;
}

// "no_reply_size_0" has the right length and an intact pattern, so only the exchanged flag can
// fail it. "running_sum_differs" passes 45 + 3 = 48 against a tested sum of 45.
INSTANTIATE_TEST_SUITE_P(
    Replies, EchoCheckTest,
    testing::Values(EchoCase{"correct_size_0", 0, true, 0, NONE, 0, ECHO_PASSED},
                    EchoCase{"correct_size_1", 1, true, 1, NONE, 0, ECHO_PASSED},
                    EchoCase{"correct_largest", 1469, true, 1469, NONE, 0, ECHO_PASSED},
                    EchoCase{"first_byte_changed", 1, true, 1, FIRST_BYTE, 0, ECHO_SIZE_FAILED},
                    // An empty reply leaves the pattern in place: it fails on its length.
                    EchoCase{"empty_reply", 1, true, 0, NONE, 0, ECHO_SIZE_FAILED},
                    EchoCase{"empty_reply_large", 700, true, 0, NONE, 0, ECHO_SIZE_FAILED},
                    EchoCase{"reply_too_long", 5, true, 6, NONE, 0, ECHO_SIZE_FAILED},
                    EchoCase{"no_reply", 3, false, 3, NONE, 0, ECHO_SIZE_FAILED},
                    EchoCase{"no_reply_size_0", 0, false, 0, NONE, 0, ECHO_SIZE_FAILED},
                    // The byte after the reply is checked too.
                    EchoCase{"byte_past_reply_changed", 4, true, 4, BYTE_PAST_REPLY, 0,
                             ECHO_SIZE_FAILED},
                    EchoCase{"running_sum_differs", 9, true, 9, NONE, 3, ECHO_CHECKSUM_FAILED}),
    [](const testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

}  // namespace
