#include "mac_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "test_store.h"
#include "test_support.h"

namespace station {
namespace {

// The station these tests write as.
constexpr const char* kStation = "line-1";

using testing::TempDir;

TEST(MacPool, ParsesAndWritesAddresses) {
    auto address = parse_mac("0a:1B:2c:3D:4e:5F");
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, 0x0A1B2C3D4E5FULL);
    EXPECT_EQ(mac_text(*address), "0A:1B:2C:3D:4E:5F");
    for (const char* bad : {"", "0a:1b:2c:3d:4e", "0a:1b:2c:3d:4e:5g", "0a-1b-2c-3d-4e-5f",
                            "0a:1b:2c:3d:4e:5f:", " 0a:1b:2c:3d:4e:5f"})
        EXPECT_FALSE(parse_mac(bad)) << bad;
}

TEST(MacPool, RejectsInvalidRanges) {
    struct Case {
        const char* text;
        const char* why;  // part of the message
    };
    const Case cases[] = {
        {"02:00:00:00:00:01", "FIRST-LAST"},
        {"02:00:00:00:00:01-xyz", "hexadecimal"},
        {"02:00:00:00:00:09-02:00:00:00:00:01", "comes after"},
        {"01:00:00:00:00:01-01:00:00:00:00:09", "multicast"},
        {"02:00:00:00:00:01-04:00:00:00:00:09", "multicast"},
        {"00:00:00:00:00:00-00:00:00:00:00:09", "not a unit address"},
        {"00:11:22:33:44:00-00:11:22:33:44:ff", "unprogrammed"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(parse_mac_range(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
    }
    std::string error;
    auto range = parse_mac_range("02:00:00:00:00:01 - 02:00:00:00:00:01", error);
    ASSERT_TRUE(range) << error;
    EXPECT_EQ(range->first, range->last);
}

struct PoolFixture : ::testing::Test {
    TempDir dir;
    std::string path = testing::test_store(dir.path, "pool");
    Database db = open_database(path);

    void set_range(const std::string& text) {
        std::string error;
        auto range = parse_mac_range(text, error);
        ASSERT_TRUE(range) << error;
        set_pool_range(db, *range);
    }
};

TEST_F(PoolFixture, HandsOutEachAddressOnceThenNothing) {
    set_range("02:00:00:00:00:fe-02:00:00:00:01:01");
    std::vector<std::string> given;
    for (int i = 0; i < 4; ++i) {
        auto address = allocate_mac(db, "127.0.0.2", std::nullopt, "t", kStation);
        ASSERT_TRUE(address);
        given.push_back(mac_text(*address));
    }
    EXPECT_EQ(given, (std::vector<std::string>{"02:00:00:00:00:FE", "02:00:00:00:00:FF",
                                               "02:00:00:00:01:00", "02:00:00:00:01:01"}));
    EXPECT_FALSE(allocate_mac(db, "127.0.0.2", std::nullopt, "t", kStation));
    PoolSummary summary = pool_summary(db);
    EXPECT_EQ(summary.size, 4u);
    EXPECT_EQ(summary.free, 0u);
    EXPECT_EQ(summary.offered, 4u);
}

TEST_F(PoolFixture, NoRangeMeansNothingToGive) {
    EXPECT_FALSE(allocate_mac(db, "127.0.0.2", std::nullopt, "t", kStation));
}

TEST_F(PoolFixture, AddressesOfferedBeforeAReopenAreNeverOfferedAgain) {
    set_range("02:00:00:00:00:01-02:00:00:00:00:03");
    auto first = allocate_mac(db, "127.0.0.2", std::nullopt, "t1", kStation);
    ASSERT_TRUE(first);
    db = Database();
    db = open_database(path);
    auto second = allocate_mac(db, "127.0.0.3", std::nullopt, "t2", kStation);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
}

TEST_F(PoolFixture, AWiderRangeLaterSkipsWhatWasGiven) {
    set_range("02:00:00:00:00:05-02:00:00:00:00:06");
    std::set<MacAddress> given;
    given.insert(*allocate_mac(db, "u", std::nullopt, "t", kStation));
    given.insert(*allocate_mac(db, "u", std::nullopt, "t", kStation));
    set_range("02:00:00:00:00:01-02:00:00:00:00:09");
    for (int i = 0; i < 7; ++i) {
        auto address = allocate_mac(db, "u", std::nullopt, "t", kStation);
        ASSERT_TRUE(address);
        EXPECT_TRUE(given.insert(*address).second) << mac_text(*address) << " given twice";
    }
    EXPECT_FALSE(allocate_mac(db, "u", std::nullopt, "t", kStation));
}

TEST_F(PoolFixture, OnlyTheAddressOfferedToTheRunAndNamedByItIsSettled) {
    set_range("02:00:00:00:00:01-02:00:00:00:00:09");
    auto stale = *allocate_mac(db, "127.0.0.2", 1, "t1", kStation);    // an earlier run's offer
    auto other = *allocate_mac(db, "127.0.0.3", 2, "t2", kStation);    // another unit's
    auto offered = *allocate_mac(db, "127.0.0.2", 3, "t3", kStation);  // this run's

    struct Case {
        const char* name;
        std::optional<std::string> attempted;
        const char* discrepancy_holds;  // nullptr: settled
    };
    const Case cases[] = {
        {"nothing named", std::nullopt, "without saying which MAC address"},
        {"not an address", std::string("02:00:zz"), "not a MAC address"},
        {"never offered", std::string("02:00:00:00:00:08"), "never offered"},
        {"an earlier run's", mac_text(stale), "not to this run"},
        {"another unit's", mac_text(other), "offered to 127.0.0.3 in run 2"},
        {"this run's", mac_text(offered), nullptr},
        {"this run's again", mac_text(offered), "already programmed"},
    };
    for (const Case& c : cases) {
        MacSettlement settled = settle_mac(db, 3, true, c.attempted, "t4", kStation);
        if (c.discrepancy_holds) {
            EXPECT_FALSE(settled.address) << c.name;
            EXPECT_NE(settled.discrepancy.find(c.discrepancy_holds), std::string::npos)
                << c.name << ": " << settled.discrepancy;
        } else {
            EXPECT_EQ(settled.address, offered) << c.name << ": " << settled.discrepancy;
        }
    }
    PoolSummary summary = pool_summary(db);
    ASSERT_EQ(summary.allocations.size(), 3u);
    EXPECT_EQ(summary.allocations[0].state, "offered") << "a stale offer is never settled";
    EXPECT_EQ(summary.allocations[1].state, "offered");
    EXPECT_EQ(summary.allocations[2].state, "programmed");
    EXPECT_EQ(summary.programmed, 1u);
}

TEST_F(PoolFixture, AFailedAddressIsNeverGivenAgain) {
    set_range("02:00:00:00:00:01-02:00:00:00:00:02");
    auto offered = *allocate_mac(db, "127.0.0.2", 1, "t1", kStation);
    EXPECT_EQ(settle_mac(db, 1, false, mac_text(offered), "t2", kStation).address, offered);
    EXPECT_EQ(pool_summary(db).failed, 1u);
    auto next = allocate_mac(db, "127.0.0.2", 2, "t3", kStation);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, offered);
    EXPECT_FALSE(allocate_mac(db, "127.0.0.2", 2, "t4", kStation));
}

TEST_F(PoolFixture, AnAddressAUnitAlreadyCarriesIsNeverOffered) {
    set_range("02:00:00:00:00:01-02:00:00:00:00:04");
    auto given =
        *allocate_mac(db, "127.0.0.5", 1, "t1", kStation);  // 00:01, offered to another unit
    struct Case {
        const char* name;
        std::string carried;
        const char* discrepancy_holds;  // nullptr: recorded programmed (or outside the pool)
    };
    const Case cases[] = {
        {"unknown to the pool", "02:00:00:00:00:02", nullptr},
        {"again, the same unit", "02:00:00:00:00:02", nullptr},
        {"outside the range", "02:00:00:00:00:09", nullptr},
        {"not an address", "none", nullptr},
        {"given to another unit", mac_text(given), "which the pool gave to 127.0.0.5 in run 1"},
    };
    for (const Case& c : cases) {
        MacSettlement noted = note_mac_carried(db, 2, "127.0.0.2", c.carried, "t2", kStation);
        if (c.discrepancy_holds) {
            EXPECT_FALSE(noted.address) << c.name;
            EXPECT_NE(noted.discrepancy.find(c.discrepancy_holds), std::string::npos)
                << c.name << ": " << noted.discrepancy;
        } else {
            EXPECT_TRUE(noted.discrepancy.empty()) << c.name << ": " << noted.discrepancy;
        }
    }
    // 00:01 is offered, 00:02 is in a unit: the next ones given are 00:03 and 00:04.
    EXPECT_EQ(allocate_mac(db, "127.0.0.3", 3, "t3", kStation), 0x020000000003ULL);
    EXPECT_EQ(allocate_mac(db, "127.0.0.3", 3, "t3", kStation), 0x020000000004ULL);
    EXPECT_FALSE(allocate_mac(db, "127.0.0.3", 3, "t3", kStation));
    PoolSummary summary = pool_summary(db);
    EXPECT_EQ(summary.programmed, 1u);
    EXPECT_EQ(summary.allocations.size(), 4u);
}

// Two stations sharing one pool: each address names the station that offered
// it and the one whose unit reported it programmed or failed.
TEST_F(PoolFixture, EachAddressNamesTheStationsThatOfferedAndSettledIt) {
    set_range("02:00:00:00:00:01-02:00:00:00:00:09");
    auto programmed = *allocate_mac(db, "127.0.0.2", 1, "t1", "line-1");
    auto failed = *allocate_mac(db, "127.0.0.3", 2, "t1", "line-2");
    auto waiting = *allocate_mac(db, "127.0.0.4", 3, "t1", "line-2");
    // The run of line-2's offer came back through line-1 (one LAN, two
    // stations, one database): the settling station is the one that heard it.
    ASSERT_EQ(settle_mac(db, 1, true, mac_text(programmed), "t2", "line-1").address, programmed);
    ASSERT_EQ(settle_mac(db, 2, false, mac_text(failed), "t2", "line-1").address, failed);
    // Carried by a unit, never offered: settled, offered by nobody.
    auto carried = note_mac_carried(db, 4, "127.0.0.5", "02:00:00:00:00:07", "t3", "line-2");
    ASSERT_TRUE(carried.address) << carried.discrepancy;

    struct Expected {
        MacAddress address;
        const char* state;
        std::optional<std::string> offered_by;
        std::optional<std::string> settled_by;
    };
    const Expected expected[] = {
        {programmed, "programmed", "line-1", "line-1"},
        {failed, "failed", "line-2", "line-1"},
        {waiting, "offered", "line-2", std::nullopt},
        {*carried.address, "programmed", std::nullopt, "line-2"},
    };
    PoolSummary summary = pool_summary(db);
    ASSERT_EQ(summary.allocations.size(), std::size(expected));
    for (const Expected& e : expected) {
        auto found = std::find_if(summary.allocations.begin(), summary.allocations.end(),
                                  [&](const MacAllocation& a) { return a.address == e.address; });
        ASSERT_NE(found, summary.allocations.end()) << mac_text(e.address);
        EXPECT_EQ(found->state, e.state) << mac_text(e.address);
        EXPECT_EQ(found->offered_by, e.offered_by) << mac_text(e.address);
        EXPECT_EQ(found->settled_by, e.settled_by) << mac_text(e.address);
    }
    ASSERT_EQ(summary.by_station.size(), 2u);
    const StationPoolTally& first = summary.by_station.at(std::string("line-1"));
    EXPECT_EQ(first.offered, 1u);
    EXPECT_EQ(first.programmed, 1u);
    EXPECT_EQ(first.failed, 1u);
    const StationPoolTally& second = summary.by_station.at(std::string("line-2"));
    EXPECT_EQ(second.offered, 2u);
    EXPECT_EQ(second.programmed, 1u);
    EXPECT_EQ(second.failed, 0u);
}

}  // namespace
}  // namespace station
