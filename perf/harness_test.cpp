/*
 * Drives main_of whole, with real argument vectors, and compares the exit status, whether the body
 * ran and what the options stored. run_with ties one Program to the fields of a Taken, which
 * serves both as the target of the options and as the expected values in the case table. The
 * remaining tests check how statuses and exceptions come back, the order of alternating runs and
 * the JSON form of a spread.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// What a program of two numbers, a text, a flag and a command was given.
struct Taken {
    // The defaults are nonzero and differ from each other, so an option that was left alone shows
    // as 5 or 7 in the expected values.
    int count = 5;
    long size = 7;
    std::string json;
    bool quick = false;
    std::vector<std::string> command;
};

struct ParseCase {
    std::vector<std::string> args;
    // With a nonzero status, expected is not compared.
    int status;      // main_of's exit status; 0: the body ran
    Taken expected;  // what the body saw, when it ran
};

int run_with(const std::vector<std::string>& args, Taken* taken, const std::function<int()>& body) {
    // words owns the characters that argv points into, so it must not change once the pointers are
    // taken. The first word stands for the program name, which parsing skips.
    std::vector<std::string> words = {"harness-test"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    // The empty usage makes main_of build one from the options, and needs_root is false so that
    // the cases give the same status for every user.
    return harness::main_of(
        {"harness-test",
         {harness::number("--count", 1, 10, &taken->count),
          harness::number("--size", 0, 100, &taken->size), harness::json_report(&taken->json),
          harness::flag("--quick", &taken->quick)},
         "",
         false,
         &taken->command},
        static_cast<int>(argv.size()), argv.data(), body);
}

TEST(HarnessOptions, TakesWhatTheTableSaysAndRefusesTheRest) {
    // Both ends of a range are tried: --count accepts 10 and refuses 11 and 0, while --size
    // accepts 0 and refuses -1. After "--" the word "--count" belongs to the command, so count
    // stays 5.
    const std::vector<ParseCase> cases = {
        {{}, 0, {5, 7, "", false, {}}},
        {{"--count", "3", "--json", "r.json"}, 0, {3, 7, "r.json", false, {}}},
        {{"--quick", "--size", "0", "--count", "10"}, 0, {10, 0, "", true, {}}},
        {{"--count", "2", "--count", "4"}, 0, {4, 7, "", false, {}}},
        {{"--size", "1", "--", "prog", "--count", "x"},
         0,
         {5, 1, "", false, {"prog", "--count", "x"}}},
        {{"--count", "11"}, 2, {}},
        {{"--count", "0"}, 2, {}},
        {{"--count", "3x"}, 2, {}},
        {{"--size", "-1"}, 2, {}},
        {{"--json", ""}, 2, {}},
        {{"--count"}, 2, {}},
        {{"--slow"}, 2, {}},
        {{"count", "3"}, 2, {}},
    };
    for (const ParseCase& c : cases) {
        // Fresh for each case, so that no value carries over from the one before.
        Taken taken;
        bool ran = false;
        const int status = run_with(c.args, &taken, [&] {
            ran = true;
            return 0;
        });
        std::string shown;
        for (const std::string& arg : c.args)
            shown += " " + arg;
        EXPECT_EQ(status, c.status) << "args:" << shown;
        EXPECT_EQ(ran, c.status == 0) << "args:" << shown;
        if (c.status != 0 || !ran)
            continue;
        EXPECT_EQ(taken.count, c.expected.count) << "args:" << shown;
        EXPECT_EQ(taken.size, c.expected.size) << "args:" << shown;
        EXPECT_EQ(taken.json, c.expected.json) << "args:" << shown;
        EXPECT_EQ(taken.quick, c.expected.quick) << "args:" << shown;
        EXPECT_EQ(taken.command, c.expected.command) << "args:" << shown;
    }
}

TEST(HarnessMain, ReturnsTheBodysStatusAndTurnsWhatItThrowsIntoOne) {
    // The throwing lambdas spell out their int result, since without a return statement it would
    // be deduced as void.
    const std::vector<std::pair<std::function<int()>, int>> cases = {
        {[] { return 0; }, 0},
        {[] { return 3; }, 3},
        {[]() -> int { throw harness::UsageError("--a and --b do not go together"); }, 2},
        {[]() -> int { throw std::runtime_error("mkdir: no room"); }, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Taken taken;
        EXPECT_EQ(run_with({}, &taken, cases[i].first), cases[i].second) << "case " << i;
    }
}

TEST(HarnessRuns, AlternateWhichGoesFirstAndStopAtAFailure) {
    std::vector<std::pair<int, int>> order;
    EXPECT_TRUE(harness::alternating(3, 2, [&](int run, int way) {
        order.emplace_back(run, way);
        return true;
    }));
    // Run 1 starts at way (1 + 0) % 2 = 1 and then wraps to (1 + 1) % 2 = 0; run 2 starts at 0
    // again.
    const std::vector<std::pair<int, int>> expected = {{0, 0}, {0, 1}, {1, 1},
                                                       {1, 0}, {2, 0}, {2, 1}};
    EXPECT_EQ(order, expected);
    order.clear();
    EXPECT_FALSE(harness::alternating(3, 2, [&](int run, int way) {
        order.emplace_back(run, way);
        // The third call finds 3 entries and returns false. That is the first way of run 1, so
        // both loops must end there.
        return order.size() < 3;
    }));
    EXPECT_EQ(order.size(), 3u) << "runs went on after a failure";
}

TEST(HarnessRuns, SpreadsAreWrittenAsMinMedianMax) {
    // Given out of order, so the values must be ranked: 1, 3, 4 has the median 3, while the mean
    // would be about 2.67.
    const nlohmann::json spread = harness::spread_json(std::vector<double>{4, 1, 3});
    EXPECT_EQ(spread, (nlohmann::json{{"min", 1.0}, {"median", 3.0}, {"max", 4.0}}));
}

}  // namespace
