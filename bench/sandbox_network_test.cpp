// The appliance's LAN: a broadcast from inside the sandbox reaches the host in
// the station namespace, comes back to the appliance, and the host answers.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "bench_test_harness.h"
#include "test_names.h"

namespace bench_test {
namespace {

// The random text ties the three lines to this run. The probe must see its own broadcast and the
// station's reply, and the host must have logged the sender's address.
TEST(Network, BroadcastReachesTheStationAndComesBack) {
    REQUIRE_ROOT();
    std::string text = "hello-" + random_hex(8);
    BenchCall call;
    call.host = probe("probe-station");
    call.program = {probe("probe-broadcast"), text};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    std::string out = run.result["stdout"];
    // A broadcast is also delivered to its sender, so the appliance's own address appears as a
    // source.
    EXPECT_TRUE(has_line(out, "from 198.18.0.2 " + text)) << out;  // its own broadcast
    EXPECT_TRUE(has_line(out, "from 198.18.0.1 reply:" + text)) << out;
    EXPECT_TRUE(has_line(run.result["host"]["stdout"], "got from 198.18.0.2 " + text))
        << run.result["host"];
    EXPECT_EQ(run.result["host"]["signal"], 15);  // stopped by the bench at the end
    EXPECT_EQ(run.result["bench"]["appliance_address"], "198.18.0.2");
    EXPECT_EQ(run.result["bench"]["station_address"], "198.18.0.1");
}

// The sender's own broadcast still comes back without a host. What is absent is the reply, so the
// probe reports recvfrom and ends with 1, which the bench passes on.
TEST(Network, WithoutAHostNothingAnswers) {
    REQUIRE_ROOT();
    BenchCall call;
    call.program = {probe("probe-broadcast"), "alone", "2"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 1) << run.messages;
    std::string out = run.result["stdout"];
    EXPECT_TRUE(has_line(out, "from 198.18.0.2 alone")) << out;
    EXPECT_NE(out.find("recvfrom:"), std::string::npos) << out;
    // Null, not an empty object, marks a run without a host.
    EXPECT_EQ(run.result["host"], nullptr);
}

struct HostCase {
    const char* host;
    const char* message_part;
};

class BadHost : public ::testing::TestWithParam<HostCase> {};

// /bin/true would succeed, so status 2 and the null result come from the host alone.
TEST_P(BadHost, IsASetupError) {
    REQUIRE_ROOT();
    BenchCall call;
    call.host = GetParam().host;
    call.program = {"/bin/true"};
    BenchRun run = run_bench(call);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.messages.find(GetParam().message_part), std::string::npos) << run.messages;
    EXPECT_EQ(run.result, nullptr);
}

using testkit::readable_name;

void PrintTo(const HostCase& c, std::ostream* out) {
    *out << "host \"" << c.host << "\" (expects \"" << c.message_part << "\")";
}

// The cases fail at different points: /bin/false starts but ends without binding the port, a path
// with a slash is checked as it stands, and a bare name is looked up on PATH.
INSTANTIATE_TEST_SUITE_P(
    Hosts, BadHost,
    ::testing::Values(HostCase{"/bin/false", "ended before it bound UDP port 8000"},
                      HostCase{"/nonexistent/host", "/nonexistent/host: not an executable file"},
                      HostCase{"no-such-host-program", "no-such-host-program: not found on PATH"}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return readable_name(info.param.host); });

}  // namespace
}  // namespace bench_test
