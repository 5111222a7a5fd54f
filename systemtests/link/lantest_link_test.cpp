// The LAN echo test against the bench's scripted peer over a real link.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "diagnostics/lantest.h"
#include "hostlink/pktsend.h"
#include "peer_run.h"

namespace {

using peer_run::Posted;

struct EchoHostCase {
    const char* name;
    const char* echo;  // the peer's echo behaviour
    int result;
    const char* last_message;  // posted last
    int last_status;
    int sizes_printed;  // sizes on the console, 0 to sizes_printed - 1
};

// Shown by its name in test output.
void PrintTo(const EchoHostCase& c, std::ostream* out) {
    *out << c.name;
}

class LanEchoLinkTest : public testing::TestWithParam<EchoHostCase> {};

TEST_P(LanEchoLinkTest, PostsTheOutcomeOfTheEchoes) {
    if (std::string reason = peer_run::skip_reason(); !reason.empty())
        GTEST_SKIP() << reason;
    const EchoHostCase& c = GetParam();
    peer_run::Outcome outcome = peer_run::run(std::string("echo = ") + c.echo + "\n", lantest);
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.result, c.result);
    ASSERT_GE(outcome.posted.size(), 2u);
    EXPECT_EQ(outcome.posted.front(), (Posted{MSG_INFO, "TESTING LAN ECHO PACKETS"}));
    EXPECT_EQ(outcome.posted.back(), (Posted{c.last_status, c.last_message}));
    EXPECT_EQ(outcome.posted.size(), 2u);

    std::string sizes = "\nStarting Send Test";
    for (int size = 0; size < c.sizes_printed; ++size)
        sizes += std::to_string(size) + " ";
    EXPECT_EQ(outcome.output, sizes);

    // One echo request per size tried, each carrying that many bytes.
    auto echoes = outcome.with_command(CMD_ECHO);
    ASSERT_EQ(static_cast<int>(echoes.size()), c.sizes_printed);
    for (int size = 0; size < c.sizes_printed; ++size)
        EXPECT_EQ(echoes[size].value("length", -1), PKT_HDR_LEN + size) << "size " << size;
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LanEchoLinkTest,
    testing::Values(EchoHostCase{"correct", "correct", 0, "ECHO PACKET TEST PASSED", MSG_INFO,
                                 ECHO_MAX_SIZE},
                    EchoHostCase{"first_byte_damaged", "damage-first", -1,
                                 "Echo packet failed on packet size 1", MSG_FAILURE, 2},
                    // Size 0 is answered rightly by an empty reply; size 1 is not.
                    EchoHostCase{"empty_replies", "empty", -1,
                                 "Echo packet failed on packet size 1", MSG_FAILURE, 2},
                    EchoHostCase{"no_replies", "silent", -1, "Echo packet failed on packet size 0",
                                 MSG_FAILURE, 1}),
    [](const testing::TestParamInfo<EchoHostCase>& info) { return std::string(info.param.name); });

}  // namespace
