/*
 * Checks the address pool through its public calls: reading and writing addresses and ranges,
 * changing the kept ranges, and following an address from offer to programmed or failed. The
 * parsing tests need no database; each fixture test gets a new store in a temporary directory,
 * sets ranges, allocates, settles, and reads the outcome back through pool_summary or the stored
 * setting. Steps within such a test share one database, so their order decides which address comes
 * next. The settling and carried-address tables also run their rows in sequence on that database,
 * while the table of range changes opens a new one for each row.
 */
#include "mac_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>

#include "test_store.h"
#include "test_support.h"

namespace station {
namespace {

// The station these tests write as.
constexpr const char* kStation = "line-1";

using testing::TempDir;

TEST(MacPool, ParsesAndWritesAddresses) {
    // Letter case and separator must not matter: all three spellings give one number, with 0A in
    // the highest of the 48 bits and 5F in the lowest. mac_text then writes the same text for
    // each, so the input's spelling is not kept.
    for (const char* good : {"0a:1B:2c:3D:4e:5F", "0A-1B-2C-3D-4E-5F", "0a-1b-2c-3d-4e-5f"}) {
        auto address = parse_mac(good);
        // ASSERT rather than EXPECT, because the next lines dereference the optional, which is
        // undefined when it is empty.
        ASSERT_TRUE(address) << good;
        EXPECT_EQ(*address, 0x0A1B2C3D4E5FULL) << good;
        EXPECT_EQ(mac_text(*address), "0A:1B:2C:3D:4E:5F") << good;
    }
    // In turn: five groups, a digit that is not hexadecimal, a separator that changes after the
    // first group (both ways round), dots, a trailing colon, a leading blank and a trailing dash.
    // parse_mac trims nothing; the blanks allowed around a range's dash are the range parser's
    // business.
    for (const char* bad :
         {"", "0a:1b:2c:3d:4e", "0a:1b:2c:3d:4e:5g", "0a-1b:2c:3d:4e:5f", "0a:1b-2c-3d-4e-5f",
          "0a.1b.2c.3d.4e.5f", "0a:1b:2c:3d:4e:5f:", " 0a:1b:2c:3d:4e:5f", "0a-1b-2c-3d-4e-5f-"})
        EXPECT_FALSE(parse_mac(bad)) << bad;
}

TEST(MacPool, SaysWhyAnAddressCannotBeAUnitsOwn) {
    struct Case {
        MacAddress address;
        const char* fault_holds;  // nullptr: a unit's own
    };
    // The lowest bit of the first octet marks a group address, so 01 and 03 are multicast while 02
    // and 00 are not. All ones has that bit set as well, but its text must mention broadcast.
    const Case cases[] = {
        {0x020000000001ULL, nullptr},        {0x001B2C3D4E5FULL, nullptr},
        {0x000000000000ULL, "all zeros"},    {0xFFFFFFFFFFFFULL, "broadcast"},
        {0x01005E000001ULL, "multicast"},    {0x030000000001ULL, "multicast"},
        {0x001122334455ULL, "unprogrammed"},
    };
    for (const Case& c : cases) {
        const std::string fault = unit_address_fault(c.address);
        // An acceptable address must give exactly the empty text, since emptiness is how callers
        // tell. For the others only a key word is looked for, so the wording around it can change.
        if (c.fault_holds == nullptr)
            EXPECT_EQ(fault, "") << mac_text(c.address);
        else
            EXPECT_NE(fault.find(c.fault_holds), std::string::npos)
                << mac_text(c.address) << ": \"" << fault << "\"";
    }
}

TEST(MacPool, RejectsInvalidRanges) {
    struct Case {
        const char* text;
        const char* why;  // part of the message
    };
    // Each row breaks one rule. Eleven dashed groups leave a second address of five, and a doubled
    // dash leaves one that starts with a dash. 02:00:00:00:00:01 and 04:00:00:00:00:09 are both
    // fine alone, but the span between them crosses every address starting with 03, so checking
    // the two ends is not enough. Likewise 00:11:22:33:44:00 to :FF is refused for the :55 inside
    // it.
    const Case cases[] = {
        {"02:00:00:00:00:01", "FIRST-LAST"},
        {"02:00:00:00:00:01-xyz", "hexadecimal"},
        {"02-00-00-00-00-01-02-00-00-00-00", "hexadecimal"},
        {"02-00-00-00-00-01--02-00-00-00-00-09", "hexadecimal"},
        {"02:00:00:00:00:09-02:00:00:00:00:01", "comes after"},
        {"01:00:00:00:00:01-01:00:00:00:00:09", "multicast"},
        {"02:00:00:00:00:01-04:00:00:00:00:09", "multicast"},
        {"00:00:00:00:00:00-00:00:00:00:00:09", "not a unit address"},
        {"00:11:22:33:44:00-00:11:22:33:44:ff", "unprogrammed"},
    };
    for (const Case& c : cases) {
        // A new string for each row, so that a message left by an earlier row cannot satisfy the
        // check.
        std::string error;
        EXPECT_FALSE(parse_mac_range(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
    }
    std::string error;
    // Blanks around the dash are accepted, and FIRST equal to LAST is a valid range of one
    // address.
    auto range = parse_mac_range("02:00:00:00:00:01 - 02:00:00:00:00:01", error);
    ASSERT_TRUE(range) << error;
    EXPECT_EQ(range->first, range->last);
    // With dashes inside the addresses, the range cannot be split at the first dash: in the first
    // text it is the sixth that divides the two. The one-separator rule holds for each address on
    // its own, so the two ends may differ.
    for (const char* dashes :
         {"02-00-00-00-00-01-02-00-00-00-0f-ff", "02-00-00-00-00-01 - 02:00:00:00:0F:FF",
          "02:00:00:00:00:01-02-00-00-00-0f-ff"}) {
        auto written = parse_mac_range(dashes, error);
        ASSERT_TRUE(written) << dashes << ": " << error;
        EXPECT_EQ(range_text(*written), "02:00:00:00:00:01-02:00:00:00:0F:FF") << dashes;
    }
}

// text as a range; throws (ending the test) when it is none.
MacRange range_of(const std::string& text) {
    std::string error;
    auto range = parse_mac_range(text, error);
    // GoogleTest's ASSERT macros only work in functions that return void, and this one returns a
    // range. The exception is reported as a failure of the running test.
    if (!range)
        throw std::runtime_error("parse_mac_range " + text + ": " + error);
    return *range;
}

// Members are built in the order written and destroyed in reverse: path needs dir, db needs path,
// and the database is let go before its directory. Keep that order when adding members. GoogleTest
// builds a new fixture for each test, so no pool carries over.
struct PoolFixture : ::testing::Test {
    TempDir dir;
    std::string path = testing::test_store(dir.path, "pool");
    Database db = open_database(path);

    // Works only while the pool has no range; further ranges go through add_range. A failed ASSERT
    // in here leaves just this helper, and the test that called it runs on.
    void set_range(const std::string& text) {
        PoolChange change = set_pool_range(db, range_of(text));
        ASSERT_EQ(change.outcome, PoolChangeOutcome::changed) << change.message;
    }

    // The text must hold all of one kept range and be larger than it: the same range again comes
    // back as unchanged, which fails here.
    void widen_range(const std::string& text) {
        PoolChange change = widen_pool_range(db, range_of(text));
        ASSERT_EQ(change.outcome, PoolChangeOutcome::changed) << change.message;
    }

    void add_range(const std::string& text) {
        PoolChange change = add_pool_range(db, range_of(text));
        ASSERT_EQ(change.outcome, PoolChangeOutcome::changed) << change.message;
    }

    // The addresses the next count allocations give, as text; "none" for each
    // that gives nothing.
    std::vector<std::string> allocate(int count) {
        std::vector<std::string> given;
        // Goes on after an empty answer, so the result has count entries and a test can state
        // exactly where the pool runs dry.
        for (int i = 0; i < count; ++i) {
            auto address = allocate_mac(db, "127.0.0.2", std::nullopt, "t", kStation);
            given.push_back(address ? mac_text(*address) : "none");
        }
        return given;
    }
};

TEST_F(PoolFixture, HandsOutEachAddressOnceThenNothing) {
    // Four addresses that cross an octet boundary: after FE and FF the next is 01:00, so the carry
    // into the fifth octet is exercised.
    set_range("02:00:00:00:00:fe-02:00:00:00:01:01");
    std::vector<std::string> given;
    for (int i = 0; i < 4; ++i) {
        auto address = allocate_mac(db, "127.0.0.2", std::nullopt, "t", kStation);
        ASSERT_TRUE(address);
        given.push_back(mac_text(*address));
    }
    EXPECT_EQ(given, (std::vector<std::string>{"02:00:00:00:00:FE", "02:00:00:00:00:FF",
                                               "02:00:00:00:01:00", "02:00:00:00:01:01"}));
    // The fifth request gets nothing instead of starting over at FE, and it records nothing, so
    // offered stays at 4 below.
    EXPECT_FALSE(allocate_mac(db, "127.0.0.2", std::nullopt, "t", kStation));
    PoolSummary summary = pool_summary(db);
    EXPECT_EQ(summary.size, 4u);
    EXPECT_EQ(summary.free, 0u);
    EXPECT_EQ(summary.offered, 4u);
}

TEST_F(PoolFixture, NoRangeMeansNothingToGive) {
    // A pool without a range is no error: the answer is the same empty optional as for a pool that
    // is used up.
    EXPECT_FALSE(allocate_mac(db, "127.0.0.2", std::nullopt, "t", kStation));
}

TEST_F(PoolFixture, AddressesOfferedBeforeAReopenAreNeverOfferedAgain) {
    set_range("02:00:00:00:00:01-02:00:00:00:00:03");
    auto first = allocate_mac(db, "127.0.0.2", std::nullopt, "t1", kStation);
    ASSERT_TRUE(first);
    // Lets go of the old connection first. With a single assignment, open_database would run while
    // the old one was still held, and the test is about what a new connection finds in the store.
    db = Database();
    db = open_database(path);
    auto second = allocate_mac(db, "127.0.0.3", std::nullopt, "t2", kStation);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
}

TEST_F(PoolFixture, AWiderRangeLaterSkipsWhatWasGiven) {
    set_range("02:00:00:00:00:05-02:00:00:00:00:06");
    std::set<MacAddress> given;
    // Dereferenced unchecked: the range holds exactly the two addresses taken here, 05 and 06.
    given.insert(*allocate_mac(db, "u", std::nullopt, "t", kStation));
    given.insert(*allocate_mac(db, "u", std::nullopt, "t", kStation));
    // Nine addresses less the two given leave seven, hence the loop's count and the empty answer
    // after it. Going on from the last address given would start at 07 and lose 01 to 04, so
    // allocation has to look for gaps from the bottom.
    widen_range("02:00:00:00:00:01-02:00:00:00:00:09");
    std::vector<std::string> after;
    for (int i = 0; i < 7; ++i) {
        auto address = allocate_mac(db, "u", std::nullopt, "t", kStation);
        ASSERT_TRUE(address);
        // insert returns false in second when the address is already in the set, which also holds
        // the two from before the widening.
        EXPECT_TRUE(given.insert(*address).second) << mac_text(*address) << " given twice";
        after.push_back(mac_text(*address));
    }
    EXPECT_FALSE(allocate_mac(db, "u", std::nullopt, "t", kStation));
    // The new addresses, lowest first, around the ones given before the widening.
    EXPECT_EQ(after, (std::vector<std::string>{"02:00:00:00:00:01", "02:00:00:00:00:02",
                                               "02:00:00:00:00:03", "02:00:00:00:00:04",
                                               "02:00:00:00:00:07", "02:00:00:00:00:08",
                                               "02:00:00:00:00:09"}));
}

// Ranges are used in the order they were added, not in address order: the
// first range with a free address gives its lowest.
TEST_F(PoolFixture, AllocationTakesTheFirstRangeWithAFreeAddress) {
    // The higher addresses go in first on purpose, so that address order and order of adding give
    // different answers.
    set_range("02:00:00:00:10:00-02:00:00:00:10:01");
    add_range("02:00:00:00:00:01-02:00:00:00:00:03");
    // Pins the stored form: upper case, in order of adding, joined by a bare comma, where
    // ranges_text puts a comma and a blank.
    EXPECT_EQ(
        read_setting(db, "mac_pool"),
        std::string("02:00:00:00:10:00-02:00:00:00:10:01,02:00:00:00:00:01-02:00:00:00:00:03"));
    // A unit already carrying an address of the second range: never offered.
    MacSettlement carried =
        note_mac_carried(db, 1, "127.0.0.9", "02:00:00:00:00:01", "t", kStation);
    // An empty optional never equals a value, so this also proves that an address came back.
    EXPECT_EQ(carried.address, 0x020000000001ULL) << carried.discrepancy;
    EXPECT_FALSE(note_mac_carried(db, 1, "127.0.0.9", "02:00:00:00:20:00", "t", kStation).address)
        << "an address outside every range is not the pool's";

    // The first range gives its two addresses and is used up. The second then starts at 02,
    // because 01 was recorded as carried above.
    EXPECT_EQ(allocate(3), (std::vector<std::string>{"02:00:00:00:10:00", "02:00:00:00:10:01",
                                                     "02:00:00:00:00:02"}));
    PoolSummary summary = pool_summary(db);
    ASSERT_EQ(summary.ranges.size(), 2u);
    EXPECT_EQ(range_text(summary.ranges[0].range), "02:00:00:00:10:00-02:00:00:00:10:01");
    EXPECT_EQ(summary.ranges[0].size, 2u);
    EXPECT_EQ(summary.ranges[0].free, 0u);
    EXPECT_EQ(summary.ranges[1].size, 3u);
    // Three addresses less the carried 01 and the offered 02 leave only 03. A carried address uses
    // up the pool just as an offered one does.
    EXPECT_EQ(summary.ranges[1].free, 1u);
    EXPECT_EQ(summary.size, 5u);
    EXPECT_EQ(summary.free, 1u);

    // Widening the first range makes it the first with a free address again.
    widen_range("02:00:00:00:10:00-02:00:00:00:10:02");
    // The widened range keeps its first place, so its new 10:02 goes out before 00:03 of the
    // second range, and the third request finds both used up.
    EXPECT_EQ(allocate(3),
              (std::vector<std::string>{"02:00:00:00:10:02", "02:00:00:00:00:03", "none"}));
    EXPECT_EQ(pool_summary(db).free, 0u);
}

TEST_F(PoolFixture, ChangesToTheRangesAreCheckedAgainstTheKeptOnes) {
    enum class Change { set, widen, add };
    struct Case {
        const char* name;
        std::vector<std::string> kept;  // set, then added, in this order
        Change change;
        std::string range;
        PoolChangeOutcome outcome;
        std::string message_holds;
        std::string kept_after;  // the setting's text afterwards; "" for none
    };
    // The two ranges leave 20 to 2F free between them. The rows below use that gap: 20 to 2F
    // touches the first range without overlapping it, 10 to 3F covers both, and 3F to 4F shares
    // the single address 3F with the second.
    const std::string first = "02:00:00:00:00:10-02:00:00:00:00:1F";
    const std::string second = "02:00:00:00:00:30-02:00:00:00:00:3F";
    const auto changed = PoolChangeOutcome::changed;
    const auto unchanged = PoolChangeOutcome::unchanged;
    const auto refused = PoolChangeOutcome::refused;
    // Some ranges are given in lower case while messages and setting are expected in upper case,
    // so both must be written from the parsed addresses. The refused widenings each lose kept
    // addresses: 10 to 1E drops 1F, and 18 to 2F drops 10 to 17. In rows that are not changed, the
    // setting must still read as it did before.
    const Case cases[] = {
        {"set on an empty pool",
         {},
         Change::set,
         "02:00:00:00:00:10-02:00:00:00:00:1f",
         changed,
         "pool set to " + first,
         first},
        {"set the same range",
         {first},
         Change::set,
         "02:00:00:00:00:10-02:00:00:00:00:1f",
         unchanged,
         "nothing to do",
         first},
        {"set another range",
         {first},
         Change::set,
         "02:00:00:00:00:10-02:00:00:00:00:20",
         refused,
         "02:00:00:00:00:10-02:00:00:00:00:20 differs from the pool kept in the database (" +
             first + ")",
         first},
        {"set one of two ranges",
         {first, second},
         Change::set,
         first,
         refused,
         "differs from the pool kept in the database (" + first + ", " + second + ")",
         first + "," + second},
        {"widen both ways",
         {first},
         Change::widen,
         "02:00:00:00:00:08-02:00:00:00:00:2f",
         changed,
         "pool range " + first + " widened to 02:00:00:00:00:08-02:00:00:00:00:2F",
         "02:00:00:00:00:08-02:00:00:00:00:2F"},
        {"widen the last only",
         {first},
         Change::widen,
         "02:00:00:00:00:10-02:00:00:00:00:2f",
         changed,
         "widened",
         "02:00:00:00:00:10-02:00:00:00:00:2F"},
        {"widen the second range in its place",
         {first, second},
         Change::widen,
         "02:00:00:00:00:30-02:00:00:00:00:4f",
         changed,
         "widened",
         first + ",02:00:00:00:00:30-02:00:00:00:00:4F"},
        {"widen to the same range",
         {first},
         Change::widen,
         first,
         unchanged,
         "nothing to do",
         first},
        {"widen that shrinks",
         {first},
         Change::widen,
         "02:00:00:00:00:10-02:00:00:00:00:1e",
         refused,
         "02:00:00:00:00:10-02:00:00:00:00:1E does not hold all of " + first + ", kept in the pool",
         first},
        {"widen that moves",
         {first},
         Change::widen,
         "02:00:00:00:00:18-02:00:00:00:00:2f",
         refused,
         "FIRST is 02:00:00:00:00:10 or earlier and LAST 02:00:00:00:00:1F or later",
         first},
        {"widen into another range",
         {first, second},
         Change::widen,
         "02:00:00:00:00:10-02:00:00:00:00:3f",
         refused,
         "overlaps 2 ranges of the pool (" + first + ", " + second + ")",
         first + "," + second},
        {"widen a range not kept",
         {first},
         Change::widen,
         second,
         refused,
         second + " overlaps no range of the pool (" + first + ")",
         first},
        {"widen an empty pool", {}, Change::widen, first, refused, "the pool has no range", ""},
        {"add a range",
         {first},
         Change::add,
         second,
         changed,
         "pool range " + second + " added after " + first,
         first + "," + second},
        {"add the range next to one",
         {first},
         Change::add,
         "02:00:00:00:00:20-02:00:00:00:00:2f",
         changed,
         "added",
         first + ",02:00:00:00:00:20-02:00:00:00:00:2F"},
        {"add to an empty pool",
         {},
         Change::add,
         first,
         changed,
         "pool range " + first + " added",
         first},
        {"add an overlapping range",
         {first, second},
         Change::add,
         "02:00:00:00:00:3f-02:00:00:00:00:4f",
         refused,
         "02:00:00:00:00:3F-02:00:00:00:00:4F overlaps " + second + ", kept in the pool",
         first + "," + second},
        {"add a kept range", {first}, Change::add, first, refused, "overlaps " + first, first},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a pool that starts with no range, so it gets a numbered file of its own
        // in the fixture's directory and leaves the fixture's db alone.
        Database pool = open_database(dir.path + "/changes-" + std::to_string(++number) + ".db");
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            // Only the first range can be set; set_pool_range refuses a different one once a range
            // is kept, so the rest are added.
            PoolChange made = i == 0 ? set_pool_range(pool, range_of(c.kept[i]))
                                     : add_pool_range(pool, range_of(c.kept[i]));
            ASSERT_EQ(made.outcome, PoolChangeOutcome::changed) << made.message;
        }
        // Read after the kept ranges are in place, so that only the commits of the change under
        // test are counted.
        const std::uint64_t commits = pool.commits;
        const MacRange range = range_of(c.range);
        PoolChange change = c.change == Change::set     ? set_pool_range(pool, range)
                            : c.change == Change::widen ? widen_pool_range(pool, range)
                                                        : add_pool_range(pool, range);
        EXPECT_EQ(change.outcome, c.outcome) << change.message;
        EXPECT_NE(change.message.find(c.message_holds), std::string::npos) << change.message;
        // A setting never written reads as nothing, which becomes the empty text expected by the
        // row that widens an empty pool.
        EXPECT_EQ(read_setting(pool, "mac_pool").value_or(""), c.kept_after);
        EXPECT_EQ(pool.commits, commits + (c.outcome == changed ? 1 : 0))
            << "a change is one commit; anything else, none";
    }
}
TEST_F(PoolFixture, OnlyTheAddressOfferedToTheRunAndNamedByItIsSettled) {
    set_range("02:00:00:00:00:01-02:00:00:00:00:09");
    // Lowest first, these are 01, 02 and 03. The first and third go to the same unit in runs 1 and
    // 3, so the run must decide which offer can be settled; matching the unit alone would accept
    // the stale one.
    auto stale = *allocate_mac(db, "127.0.0.2", 1, "t1", kStation);    // an earlier run's offer
    auto other = *allocate_mac(db, "127.0.0.3", 2, "t2", kStation);    // another unit's
    auto offered = *allocate_mac(db, "127.0.0.2", 3, "t3", kStation);  // this run's

    struct Case {
        const char* name;
        std::optional<std::string> attempted;
        const char* discrepancy_holds;  // nullptr: settled
    };
    // The order of rows matters: the last one names the address the row before it settled, and
    // must now be turned away. 08 lies within the range but past the three addresses given, so it
    // has no record.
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
        // Each row reports success for run 3; only the address it names varies.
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
    // Allocations come oldest first, so indexes 0, 1 and 2 are stale, other and offered.
    ASSERT_EQ(summary.allocations.size(), 3u);
    EXPECT_EQ(summary.allocations[0].state, "offered") << "a stale offer is never settled";
    EXPECT_EQ(summary.allocations[1].state, "offered");
    EXPECT_EQ(summary.allocations[2].state, "programmed");
    // Still 1 after the repeated report: a discrepancy leaves the counts alone.
    EXPECT_EQ(summary.programmed, 1u);
}

TEST_F(PoolFixture, AFailedAddressIsNeverGivenAgain) {
    // Just two addresses: once one has failed, a single one is left. If the failed one went back
    // into the pool, the last request below would get it.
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
    // Six addresses, 0A to 0F: one is offered first, three turn out to be carried, and two remain
    // for the end of the test.
    set_range("02:00:00:00:00:0a-02:00:00:00:00:0f");
    auto given =
        *allocate_mac(db, "127.0.0.5", 1, "t1", kStation);  // 00:0A, offered to another unit
    struct Case {
        const char* name;
        std::string carried;
        std::optional<MacAddress> recorded;  // recorded programmed for this unit, or nothing
        const char* discrepancy_holds;       // nullptr: none
    };
    // There are three kinds of outcome: recorded for this unit, passed over silently with both
    // fields empty, and a discrepancy. The second row finds the record the first one made, and
    // that is no discrepancy, since the unit is the same. 09 is just below the range. The last row
    // shows that the dashed form is matched by value, not by text.
    const Case cases[] = {
        {"unknown to the pool", "02:00:00:00:00:0B", 0x02000000000BULL, nullptr},
        {"again, the same unit, in lower case", "02:00:00:00:00:0b", 0x02000000000BULL, nullptr},
        {"written with dashes", "02-00-00-00-00-0C", 0x02000000000CULL, nullptr},
        {"dashes in lower case", "02-00-00-00-00-0d", 0x02000000000DULL, nullptr},
        {"outside the range", "02:00:00:00:00:09", std::nullopt, nullptr},
        {"mixed separators: not an address", "02-00:00:00:00:0e", std::nullopt, nullptr},
        {"not an address", "none", std::nullopt, nullptr},
        {"given to another unit", mac_text(given), std::nullopt,
         "which the pool gave to 127.0.0.5 in run 1"},
        {"given to another unit, written with dashes", "02-00-00-00-00-0a", std::nullopt,
         "which the pool gave to 127.0.0.5 in run 1"},
    };
    for (const Case& c : cases) {
        MacSettlement noted = note_mac_carried(db, 2, "127.0.0.2", c.carried, "t2", kStation);
        EXPECT_EQ(noted.address, c.recorded) << c.name;
        if (c.discrepancy_holds) {
            EXPECT_NE(noted.discrepancy.find(c.discrepancy_holds), std::string::npos)
                << c.name << ": " << noted.discrepancy;
        } else {
            // An address outside the range or a malformed text must not be reported as a
            // discrepancy, or units with foreign addresses would raise one at each run.
            EXPECT_TRUE(noted.discrepancy.empty()) << c.name << ": " << noted.discrepancy;
        }
    }
    // 00:0A is offered, 00:0B-00:0D are in a unit: the next ones given are 00:0E and 00:0F.
    EXPECT_EQ(allocate_mac(db, "127.0.0.3", 3, "t3", kStation), 0x02000000000EULL);
    EXPECT_EQ(allocate_mac(db, "127.0.0.3", 3, "t3", kStation), 0x02000000000FULL);
    EXPECT_FALSE(allocate_mac(db, "127.0.0.3", 3, "t3", kStation));
    PoolSummary summary = pool_summary(db);
    // 0B counts once although it was reported twice, so 0B, 0C and 0D make three. The six records
    // are those and the offered 0A, 0E and 0F.
    EXPECT_EQ(summary.programmed, 3u);
    EXPECT_EQ(summary.allocations.size(), 6u);
}

// Two stations sharing one pool: each address names the station that offered
// it and the one whose unit reported it programmed or failed.
TEST_F(PoolFixture, EachAddressNamesTheStationsThatOfferedAndSettledIt) {
    set_range("02:00:00:00:00:01-02:00:00:00:00:09");
    // The range is shared by both stations, so these are 01, 02 and 03 whichever station asks.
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
    // The count together with a match for each expected address shows that there are no further
    // records.
    ASSERT_EQ(summary.allocations.size(), std::size(expected));
    for (const Expected& e : expected) {
        auto found = std::find_if(summary.allocations.begin(), summary.allocations.end(),
                                  [&](const MacAllocation& a) { return a.address == e.address; });
        // Must stop the test here: dereferencing the end iterator below would be undefined.
        ASSERT_NE(found, summary.allocations.end()) << mac_text(e.address);
        EXPECT_EQ(found->state, e.state) << mac_text(e.address);
        EXPECT_EQ(found->offered_by, e.offered_by) << mac_text(e.address);
        EXPECT_EQ(found->settled_by, e.settled_by) << mac_text(e.address);
    }
    // The carried address has no offering station, but that must not open a third entry under
    // nothing, because it does name the station that settled it.
    ASSERT_EQ(summary.by_station.size(), 2u);
    // Offers and settlements are tallied separately: line-1 offered only 01, yet recorded 01
    // programmed and 02, offered by line-2, failed. A station's programmed and failed can
    // therefore add up to more than its offered.
    const StationPoolTally& first = summary.by_station.at(std::string("line-1"));
    EXPECT_EQ(first.offered, 1u);
    EXPECT_EQ(first.programmed, 1u);
    EXPECT_EQ(first.failed, 1u);
    const StationPoolTally& second = summary.by_station.at(std::string("line-2"));
    // The offers are 02 and 03; the one programmed is 07, which was carried and never offered. The
    // failure of 02 counts for line-1, which recorded it.
    EXPECT_EQ(second.offered, 2u);
    EXPECT_EQ(second.programmed, 1u);
    EXPECT_EQ(second.failed, 0u);
}

}  // namespace
}  // namespace station
