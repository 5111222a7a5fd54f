/*
 * Checks the name table and the lookup of name lists without running a test or looking for a host.
 * The table is compared with a full list of names in order, and each entry's function with the
 * others. The parameterized cases then pass lists through resolve_test_names and compare both of
 * its results, the tests found and the unknown name.
 */
#include "sequence/run_tests.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace {

// The order counts as well, since it is the order in which the names are listed to the user. A
// test added to the table must be added here at the same place.
TEST(NamedTests, EveryTestHasItsName) {
    const std::vector<std::string> expected = {"lan",     "flash",  "serial", "reset",
                                               "usb",     "memory", "video",  "led",
                                               "version", "date",   "mac"};
    std::vector<std::string> names;
    for (const auto& test : named_tests())
        names.push_back(test.name);
    EXPECT_EQ(names, expected);
    for (const auto& name : expected) {
        const NamedTest* test = find_named_test(name);
        ASSERT_NE(test, nullptr) << name;
        EXPECT_NE(test->run, nullptr) << name;
    }
}

// The set keeps one copy of equal function pointers, so it is smaller than the table if two names
// run the same function.
TEST(NamedTests, NamesAreDistinctAndRunDifferentTests) {
    std::set<int (*)()> runs;
    for (const auto& test : named_tests())
        runs.insert(test.run);
    EXPECT_EQ(runs.size(), named_tests().size());
}

struct ResolveCase {
    const char* name;
    std::vector<std::string> names;
    std::vector<std::string> resolved;  // empty: refused
    std::string unknown;
};

class ResolveTest : public testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTest, KeepsTheOrderGivenOrNamesTheUnknown) {
    std::string unknown;
    auto tests = resolve_test_names(GetParam().names, &unknown);
    std::vector<std::string> resolved;
    resolved.reserve(tests.size());
    for (const NamedTest* test : tests)
        resolved.push_back(test->name);
    EXPECT_EQ(resolved, GetParam().resolved);
    // For the empty name this is "" just as on success, so there only the empty resolved list
    // shows the refusal.
    EXPECT_EQ(unknown, GetParam().unknown);
}

// Shown by its name in test output.
void PrintTo(const ResolveCase& c, std::ostream* out) {
    *out << c.name;
}

// In "unknown", lan is found first, but disk ends the lookup: nothing is resolved and usb is never
// looked up.
INSTANTIATE_TEST_SUITE_P(
    Names, ResolveTest,
    testing::Values(ResolveCase{"one", {"usb"}, {"usb"}, ""},
                    ResolveCase{"order_kept", {"video", "lan", "mac"}, {"video", "lan", "mac"}, ""},
                    ResolveCase{"repeats_kept", {"usb", "usb"}, {"usb", "usb"}, ""},
                    ResolveCase{"unknown", {"lan", "disk", "usb"}, {}, "disk"},
                    ResolveCase{"case_matters", {"LAN"}, {}, "LAN"},
                    ResolveCase{"empty_name", {""}, {}, ""}),
    [](const testing::TestParamInfo<ResolveCase>& info) { return std::string(info.param.name); });

}  // namespace
