/*
 * Checks the reading of station records and the texts of figures against small hand-written
 * values. record_with builds the timed records for the stretches, while the parameterised suite
 * gives record_problem one record per case and names each test after the problem expected.
 */
#include "sequence_figures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

namespace sequence {
namespace {

nlohmann::json record_with(const std::vector<std::pair<const char*, const char*>>& messages) {
    nlohmann::json record = {{"verdict", "PASS"}, {"end_reason", "end marker"}};
    record["messages"] = nlohmann::json::array();
    for (const auto& [text, at] : messages)
        record["messages"].push_back({{"text", text}, {"at", at}, {"status", 0}});
    return record;
}

TEST(Stretches, EachEndsAtAMessageNamedByItsTextUpToAColon) {
    nlohmann::json record =
        record_with({{"Title", "2026-12-21T01:58:27.800Z"},
                     {"LED's OK", "2026-12-21T01:58:27.812Z"},
                     {"bad time", "yesterday"},
                     {"SYSTEM DATE SET:  26/12/21", "2026-12-21T01:58:27.850Z"},
                     {"---------- End ----------", "2026-12-21T01:58:28.001Z"}});
    std::vector<Stretch> stretches = stretches_of(record);
    // Five messages give three stretches: the first only starts the clock, and the one whose time
    // cannot be read is passed over, so SYSTEM DATE SET is measured from LED's OK, .850 - .812 =
    // 38 ms. The three add up to the 201 ms of recorded_ms.
    ASSERT_EQ(stretches.size(), 3u);
    EXPECT_EQ(stretches[0].name, "LED's OK");
    EXPECT_DOUBLE_EQ(stretches[0].ms, 12);
    EXPECT_EQ(stretches[1].name, "SYSTEM DATE SET");
    EXPECT_DOUBLE_EQ(stretches[1].ms, 38);
    EXPECT_EQ(stretches[2].name, "---------- End ----------");
    EXPECT_DOUBLE_EQ(stretches[2].ms, 151);
    EXPECT_DOUBLE_EQ(recorded_ms(record), 201);
}

TEST(Stretches, NoneWithoutMessages) {
    EXPECT_TRUE(stretches_of(nlohmann::json::object()).empty());
    EXPECT_TRUE(stretches_of(nullptr).empty());
    EXPECT_DOUBLE_EQ(recorded_ms(nlohmann::json::object()), -1);
}

struct ProblemCase {
    nlohmann::json record;
    const char* problem;
};

class RecordProblem : public testing::TestWithParam<ProblemCase> {};

TEST_P(RecordProblem, SaysWhyTheRunDidNotPass) {
    EXPECT_EQ(record_problem(GetParam().record), GetParam().problem);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ProblemCase.
void PrintTo(const ProblemCase& c, std::ostream* out) {
    *out << c.record.dump() << " (" << (*c.problem ? c.problem : "no problem") << ")";
}

// The problem as a test name: "verdict FAIL" is verdict_FAIL, "passes" for none.
std::string problem_name(const testing::TestParamInfo<ProblemCase>& info) {
    // GoogleTest takes only letters, digits and underscores in a parameter's name, and neither an
    // empty nor a repeated one, so two cases with the same problem would clash.
    std::string name;
    for (const char* p = info.param.problem; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name.empty() ? "passes" : name;
}

INSTANTIATE_TEST_SUITE_P(
    Records, RecordProblem,
    testing::Values(
        ProblemCase{{{"verdict", "PASS"}, {"end_reason", "end marker"}}, ""},
        ProblemCase{{{"verdict", "FAIL"}, {"end_reason", "end marker"}}, "verdict FAIL"},
        ProblemCase{{{"verdict", "PASS"}, {"end_reason", "silence"}}, "ended by silence"},
        ProblemCase{nlohmann::json::object(), "verdict missing"},
        ProblemCase{nullptr, "no record"}),
    problem_name);

TEST(Texts, SpreadAndRatio) {
    // The middle figure comes first in the braces, then the lowest and the highest. 1.25 is exact
    // in binary, so one decimal rounds the tie to even, 1.2.
    EXPECT_EQ(spread_text({1.25, 1, 2.5}, 1), "1.2 [1.0-2.5]");
    EXPECT_EQ(spread_text({15, 15, 15}, 0), "15 [15-15]");
    EXPECT_EQ(ratio_text(9, 15), "0.60");
    EXPECT_EQ(ratio_text(1, 0), "-");
}

}  // namespace
}  // namespace sequence
