// The appliance's LAN: a broadcast from inside the sandbox reaches the host in
// the station namespace, comes back to the appliance, and the host answers.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <map>
#include <ostream>
#include <string>

#include "bench_harness.h"

namespace bench_test {
namespace {

TEST(Network, BroadcastReachesTheStationAndComesBack) {
    REQUIRE_ROOT();
    std::string text = "hello-" + random_hex(8);
    BenchCall call;
    call.host = probe("probe-station");
    call.program = {probe("probe-broadcast"), text};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 0) << run.messages;
    std::string out = run.result["stdout"];
    EXPECT_TRUE(has_line(out, "from 198.18.0.2 " + text)) << out;  // its own broadcast
    EXPECT_TRUE(has_line(out, "from 198.18.0.1 reply:" + text)) << out;
    EXPECT_TRUE(has_line(run.result["host"]["stdout"], "got from 198.18.0.2 " + text))
        << run.result["host"];
    EXPECT_EQ(run.result["host"]["signal"], 15);  // stopped by the bench at the end
    EXPECT_EQ(run.result["bench"]["appliance_address"], "198.18.0.2");
    EXPECT_EQ(run.result["bench"]["station_address"], "198.18.0.1");
}

TEST(Network, WithoutAHostNothingAnswers) {
    REQUIRE_ROOT();
    BenchCall call;
    call.program = {probe("probe-broadcast"), "alone", "2"};
    BenchRun run = run_bench(call);
    ASSERT_EQ(run.exit_code, 1) << run.messages;
    std::string out = run.result["stdout"];
    EXPECT_TRUE(has_line(out, "from 198.18.0.2 alone")) << out;
    EXPECT_NE(out.find("recvfrom:"), std::string::npos) << out;
    EXPECT_EQ(run.result["host"], nullptr);
}

struct HostCase {
    const char* host;
    const char* message_part;
};

class BadHost : public ::testing::TestWithParam<HostCase> {};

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

// text as a test name: letters and digits kept; blanks inside it, and any of
// ".:/-_" between two letters or digits, become '_'; any other character is
// spelled out ("a | b" is a_bar_b, " 12" is blank_12, "" is empty).
std::string readable_name(const std::string& text) {
    static const std::map<char, std::string> kSpelled = {
        {' ', "blank"},     {'\t', "tab"},       {'\n', "newline"}, {'.', "dot"},
        {':', "colon"},     {'/', "slash"},      {'-', "dash"},     {'_', "underscore"},
        {';', "semicolon"}, {'$', "dollar"},     {'|', "bar"},      {'&', "and"},
        {'>', "to"},        {'<', "from"},       {'"', "dquote"},   {'\'', "quote"},
        {'`', "backquote"}, {'*', "star"},       {'(', "open"},     {')', "close"},
        {'#', "hash"},      {'~', "tilde"},      {'=', "equals"},   {'+', "plus"},
        {'%', "percent"},   {'\\', "backslash"}, {',', "comma"},    {'@', "at"},
        {'{', "brace"},     {'}', "unbrace"},    {'[', "bracket"},  {']', "unbracket"},
        {'!', "bang"},      {'?', "question"},   {'^', "caret"},    {'\r', "return"}};
    auto is_alnum = [&text](std::size_t i) {
        return i < text.size() && std::isalnum(static_cast<unsigned char>(text[i]));
    };
    const std::size_t first = text.find_first_not_of(' ');
    const std::size_t last = text.find_last_not_of(' ');
    std::string name;
    auto separate = [&name] {
        if (!name.empty() && name.back() != '_')
            name += '_';
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool inner_blank = c == ' ' && first != std::string::npos && i > first && i < last;
        const bool joiner =
            c != '\0' && std::strchr(".:/-_", c) && i > 0 && is_alnum(i - 1) && is_alnum(i + 1);
        if (is_alnum(i)) {
            name += c;
        } else if (inner_blank || joiner) {
            separate();
        } else {
            separate();
            auto word = kSpelled.find(c);
            if (word != kSpelled.end()) {
                name += word->second;
            } else {
                const char* digits = "0123456789abcdef";
                name += std::string("x") + digits[static_cast<unsigned char>(c) >> 4] +
                        digits[static_cast<unsigned char>(c) & 15];
            }
            name += '_';
        }
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name.empty() ? "empty" : name;
}

void PrintTo(const HostCase& c, std::ostream* out) {
    *out << "host \"" << c.host << "\" (expects \"" << c.message_part << "\")";
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, BadHost,
    ::testing::Values(HostCase{"/bin/false", "ended before it bound UDP port 8000"},
                      HostCase{"/nonexistent/host", "/nonexistent/host: not an executable file"},
                      HostCase{"no-such-host-program", "no-such-host-program: not found on PATH"}),
    [](const ::testing::TestParamInfo<HostCase>& info) { return readable_name(info.param.host); });

}  // namespace
}  // namespace bench_test
