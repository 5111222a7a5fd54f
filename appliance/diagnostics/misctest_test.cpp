#include "diagnostics/misctest.h"

#include <gtest/gtest.h>

namespace {

struct VersionCase {
    const char* expected;
    const char* installed;
    bool match;
};

class VersionCompareTest : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionCompareTest, ComparesExactly) {
    EXPECT_EQ(versions_match(GetParam().expected, GetParam().installed), GetParam().match);
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionCompareTest,
                         testing::Values(VersionCase{"1.2.3", "1.2.3", true},
                                         VersionCase{"1.2.3", "1.2.4", false},
                                         VersionCase{"1.2.3", "1.2.3 ", false},  // blanks count
                                         VersionCase{"1.2.3 ", "1.2.3", false},
                                         VersionCase{"V1.0", "v1.0", false},
                                         VersionCase{"", "", true}, VersionCase{"", "1.0.0", false},
                                         VersionCase{"1.0.0", "", false}));

struct MacCase {
    const char* text;
    bool valid;
};

class MacAddressTest : public testing::TestWithParam<MacCase> {};

TEST_P(MacAddressTest, AcceptsSixHexadecimalPairsJoinedByColons) {
    EXPECT_EQ(is_mac_address(GetParam().text), GetParam().valid)
        << "text: \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, MacAddressTest,
    testing::Values(MacCase{"00:11:22:33:44:55", true}, MacCase{"0a:1B:c2:D3:e4:F5", true},
                    MacCase{"ff:ff:ff:ff:ff:ff", true}, MacCase{"", false},
                    MacCase{"00:11:22:33:44", false}, MacCase{"00:11:22:33:44:55:66", false},
                    MacCase{"00:11:22:33:44:5", false}, MacCase{"00-11-22-33-44-55", false},
                    MacCase{"0:11:22:33:44:555", false}, MacCase{"00:11:22:33:44:5g", false},
                    MacCase{"00:11:22:33:44:55 ", false}, MacCase{" 00:11:22:33:44:55", false},
                    MacCase{"-m 00:11:22:33:4", false}, MacCase{"00:11:22:33:44;5", false}));

TEST(Placeholder, IsTheUnprogrammedUnitsAddress) {
    EXPECT_STREQ(PLACEHOLDER_MAC_ADDRESS, "00:11:22:33:44:55");
    EXPECT_TRUE(is_mac_address(PLACEHOLDER_MAC_ADDRESS));
}

}  // namespace
