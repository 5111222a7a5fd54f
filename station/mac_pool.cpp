/*
 * Reads, checks and prints MAC addresses and ranges, and keeps in the database the pool's ranges
 * and a record of each address offered from it or found on a unit. The ranges are one setting,
 * which pool_ranges reads and the set, widen and add functions rewrite, each in a transaction and
 * after taking the same turn. allocate_mac records an offer, settle_mac turns it into programmed
 * or failed, and note_mac_carried records a pool address that a unit already has. A row in
 * mac_addresses marks its address as used whatever its state, so a failed address is not offered
 * again while its row stands.
 */
#include "mac_pool.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace station {

namespace {

// unit_address_fault reports this address and parse_mac_range refuses a range that holds it, so
// the ranges read back from the setting never contain it.
constexpr MacAddress kUnprogrammedPlaceholder = 0x001122334455ULL;

// Strips spaces and tabs only; a text made of nothing else becomes empty.
std::string trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    // tolower is defined for unsigned char values and EOF only, so a char that may be negative is
    // converted first.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

// Accepts exactly six two-digit groups with one separator, colon or dash, used throughout; a mix
// of the two is refused. The groups are shifted in from the left, so 02:00:00:00:C0:0F becomes
// 0x02000000C00F, with the first octet in bits 40 to 47.
std::optional<MacAddress> parse_mac(const std::string& text) {
    // The length comes first, as the positions read here and in the loop exist only in a text of
    // 17 characters.
    if (text.size() != 17 || (text[2] != ':' && text[2] != '-'))
        return std::nullopt;
    const char separator = text[2];
    MacAddress address = 0;
    for (int group = 0; group < 6; ++group) {
        std::size_t at = static_cast<std::size_t>(group) * 3;
        int high = hex_digit(text[at]);
        int low = hex_digit(text[at + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // The sixth group ends the text, so only the first five have a separator after them.
        if (group < 5 && text[at + 2] != separator)
            return std::nullopt;
        address = address << 8 | static_cast<MacAddress>(high << 4 | low);
    }
    return address;
}

// Gives the reason why address cannot be a unit's own, worded to follow a mention of it, or an
// empty text when there is none.
std::string unit_address_fault(MacAddress address) {
    if (address == 0)
        return "all zeros, which is no unit's address";
    // Tested before the multicast bit, which the broadcast address has set too, so that it gets
    // its own wording.
    if (address == 0xFFFFFFFFFFFFULL)
        return "the broadcast address, which is no unit's own";
    // The shift binds tighter than &, so this is bit 40, the low bit of the first octet: set in
    // 01, clear in 02.
    if ((address >> 40 & 1) != 0)
        return "a multicast address (the first octet's low bit is set), which is no unit's own";
    if (address == kUnprogrammedPlaceholder)
        return "the placeholder of an unprogrammed unit";
    return {};
}

std::string mac_text(MacAddress address) {
    // Seventeen characters and the terminating null.
    char text[18];
    std::snprintf(
        text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
        static_cast<unsigned>(address >> 40 & 0xFF), static_cast<unsigned>(address >> 32 & 0xFF),
        static_cast<unsigned>(address >> 24 & 0xFF), static_cast<unsigned>(address >> 16 & 0xFF),
        static_cast<unsigned>(address >> 8 & 0xFF), static_cast<unsigned>(address & 0xFF));
    return text;
}

// error is written on each refusal and left alone on success. The checks go from the shape of the
// text to the order of the two addresses and then to which addresses the range would hold.
std::optional<MacRange> parse_mac_range(const std::string& text, std::string& error) {
    if (text.find('-') == std::string::npos) {
        error = "expected FIRST-LAST, got \"" + text + "\"";
        return std::nullopt;
    }
    // Addresses may be written with dashes too: the range's dash is the one
    // with an address on either side.
    std::optional<MacAddress> first;
    std::optional<MacAddress> last;
    // Tries each dash from the left until both sides are addresses. In
    // 02-00-00-00-C0-00-02-00-00-00-C0-0F the first five dashes leave too short a left side, and
    // the sixth splits the text into two full addresses.
    for (std::size_t dash = text.find('-'); dash != std::string::npos && !(first && last);
         dash = text.find('-', dash + 1)) {
        // Trimming allows blanks around the range's dash and at both ends of the text.
        first = parse_mac(trim(text.substr(0, dash)));
        last = parse_mac(trim(text.substr(dash + 1)));
    }
    if (!first || !last) {
        error =
            "addresses must be six two-digit hexadecimal groups joined by colons or dashes, "
            "got \"" +
            text + "\"";
        return std::nullopt;
    }
    if (*first > *last) {
        error = "FIRST " + mac_text(*first) + " comes after LAST " + mac_text(*last);
        return std::nullopt;
    }
    // Every address of the range must be a unicast address: the first octet's
    // low bit clear all through, so the range stays within one first octet.
    if ((*first >> 40) != (*last >> 40) || (*first >> 40 & 1) != 0) {
        error =
            "the range " + mac_text(*first) + "-" + mac_text(*last) + " holds multicast addresses";
        return std::nullopt;
    }
    // FIRST is not above LAST by now, so a range that holds zero must start with it.
    if (*first == 0) {
        error = "00:00:00:00:00:00 is not a unit address";
        return std::nullopt;
    }
    // Both ends count, so a range that only starts or ends on this address is refused as well.
    if (*first <= kUnprogrammedPlaceholder && kUnprogrammedPlaceholder <= *last) {
        error = "the range holds 00:11:22:33:44:55, the mark of an unprogrammed unit";
        return std::nullopt;
    }
    return MacRange{*first, *last};
}

std::string range_text(const MacRange& range) {
    return mac_text(range.first) + "-" + mac_text(range.last);
}

// Joined by a comma and a space for messages; write_pool_ranges stores a bare comma instead.
std::string ranges_text(const std::vector<MacRange>& ranges) {
    std::string text;
    for (const MacRange& range : ranges)
        text += (text.empty() ? "" : ", ") + range_text(range);
    return text;
}

namespace {

// The setting holding the ranges, in allocation order, joined by ",".
constexpr const char* kPoolSetting = "mac_pool";

// Ranges include both ends, so two that share a single address overlap, as 00-0F and 0F-1F do.
bool overlap(const MacRange& a, const MacRange& b) {
    return a.first <= b.last && b.first <= a.last;
}

// Also true for equal ranges, which widen_pool_range deals with before it asks.
bool holds(const MacRange& outer, const MacRange& inner) {
    return outer.first <= inner.first && inner.last <= outer.last;
}

bool same(const MacRange& a, const MacRange& b) {
    return a.first == b.first && a.last == b.last;
}

// Stations sharing a database change the pool one after another.
constexpr std::int64_t kPoolChangeTurn = 4735253;

// Replaces the whole setting, so ranges must be the complete list, in the order allocate_mac is to
// use them. The caller holds the turn and commits.
void write_pool_ranges(Database& db, const std::vector<MacRange>& ranges) {
    std::string text;
    for (const MacRange& range : ranges)
        text += (text.empty() ? "" : ",") + range_text(range);
    write_setting(db, kPoolSetting, text);
}

}  // namespace

std::vector<MacRange> pool_ranges(Database& db) {
    std::vector<MacRange> ranges;
    auto text = read_setting(db, kPoolSetting);
    if (!text)
        return ranges;
    // A part that does not parse (a hand-edited setting) gives no addresses.
    std::size_t begin = 0;
    // The last part has no comma after it, so begin ends up one past the size and the loop stops.
    // An empty setting, or a comma at its end, gives one empty part, which does not parse and is
    // passed over.
    while (begin <= text->size()) {
        std::size_t comma = text->find(',', begin);
        if (comma == std::string::npos)
            comma = text->size();
        std::string ignored;
        if (auto range = parse_mac_range(text->substr(begin, comma - begin), ignored))
            ranges.push_back(*range);
        begin = comma + 1;
    }
    return ranges;
}

// Gives an empty pool its first range. A pool that is exactly this one range is reported as
// unchanged, and any other is refused, so a repeated call does no harm and a differing one changes
// nothing.
PoolChange set_pool_range(Database& db, const MacRange& range) {
    Transaction transaction(db);
    // The turn is taken before the ranges are read: ranges read ahead of it could be out of date
    // by the time the change is written.
    take_turn(db, kPoolChangeTurn);
    std::vector<MacRange> kept = pool_ranges(db);
    // The returns without a commit all come before the first write, so there is nothing to keep.
    if (kept.size() == 1 && same(kept[0], range))
        return PoolChange{PoolChangeOutcome::unchanged,
                          "the pool is " + range_text(range) + " already: nothing to do"};
    if (!kept.empty())
        return PoolChange{PoolChangeOutcome::refused,
                          range_text(range) + " differs from the pool kept in the database (" +
                              ranges_text(kept) + ")"};
    write_pool_ranges(db, {range});
    transaction.commit();
    return PoolChange{PoolChangeOutcome::changed, "pool set to " + range_text(range)};
}

// Replaces one kept range by a larger one that holds all of it, at the same place in the
// allocation order. It is refused when the pool is empty, when range overlaps none or several of
// the kept ranges, or when it would leave out a part of the one it overlaps.
PoolChange widen_pool_range(Database& db, const MacRange& range) {
    Transaction transaction(db);
    take_turn(db, kPoolChangeTurn);
    std::vector<MacRange> kept = pool_ranges(db);
    const std::string asked = range_text(range);
    if (kept.empty())
        return PoolChange{PoolChangeOutcome::refused,
                          asked +
                              " widens nothing: the pool has no range (set one with `diaghost pool "
                              "--mac-pool FIRST-LAST`)"};
    // All overlapped ranges are gathered, not just the first, so that a refusal can list them;
    // widened_at matters only when there is exactly one.
    std::vector<MacRange> overlapped;
    std::size_t widened_at = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!overlap(kept[i], range))
            continue;
        if (overlapped.empty())
            widened_at = i;
        overlapped.push_back(kept[i]);
    }
    if (overlapped.empty())
        return PoolChange{PoolChangeOutcome::refused,
                          asked + " overlaps no range of the pool (" + ranges_text(kept) +
                              "): a range of new addresses is added with `diaghost pool "
                              "--add-range FIRST-LAST`"};
    if (overlapped.size() > 1)
        return PoolChange{PoolChangeOutcome::refused,
                          asked + " overlaps " + std::to_string(overlapped.size()) +
                              " ranges of the pool (" + ranges_text(overlapped) +
                              "): a range is widened into addresses no other range holds"};
    // A reference into kept, so that the assignment below changes the list which is then written
    // back.
    MacRange& widened = kept[widened_at];
    // Taken as text now, because the old bounds are gone once the range is replaced.
    const std::string before = range_text(widened);
    if (same(widened, range))
        return PoolChange{PoolChangeOutcome::unchanged,
                          "the pool holds " + asked + " already: nothing to do"};
    // With 00-0F kept, 00-1F holds it and may replace it, while 08-1F overlaps it but would drop
    // the eight addresses 00 to 07.
    if (!holds(range, widened))
        return PoolChange{PoolChangeOutcome::refused,
                          asked + " does not hold all of " + before +
                              ", kept in the pool: widening keeps every address of the range, so "
                              "FIRST is " +
                              mac_text(widened.first) + " or earlier and LAST " +
                              mac_text(widened.last) + " or later"};
    widened = range;
    write_pool_ranges(db, kept);
    transaction.commit();
    return PoolChange{PoolChangeOutcome::changed, "pool range " + before + " widened to " + asked};
}

// Appends range to the pool, or makes it the first one of an empty pool. Being last, it is drawn
// on only when the ranges before it have no free address.
PoolChange add_pool_range(Database& db, const MacRange& range) {
    Transaction transaction(db);
    take_turn(db, kPoolChangeTurn);
    std::vector<MacRange> kept = pool_ranges(db);
    const std::string asked = range_text(range);
    // A range equal to a kept one overlaps it too, so adding the same range twice is refused, not
    // reported as unchanged.
    for (const MacRange& other : kept) {
        if (overlap(other, range))
            return PoolChange{PoolChangeOutcome::refused,
                              asked + " overlaps " + range_text(other) +
                                  ", kept in the pool: an added range holds new addresses only (a "
                                  "range is made larger with `diaghost pool --widen FIRST-LAST`)"};
    }
    // Built before the new range joins the list, so that it names only the earlier ones.
    const std::string after = kept.empty() ? "" : " after " + ranges_text(kept);
    kept.push_back(range);
    write_pool_ranges(db, kept);
    transaction.commit();
    return PoolChange{PoolChangeOutcome::changed, "pool range " + asked + " added" + after};
}

namespace {

// The lowest address of range not yet recorded: the range's first, or one
// past a recorded address whose successor is free; nothing when every one is.
std::optional<MacAddress> lowest_free_address(Database& db, const MacRange& range) {
    // With the range 10-20 and 10, 11 and 13 recorded, the first branch gives nothing as 10 is
    // taken, the second gives 12 and 14, and the result is 12. Only m.address below ?2 is
    // considered, which keeps the successor inside the range.
    Statement lowest = prepare_kept(db, R"sql(
        SELECT MIN(candidate) FROM (
            SELECT CAST(?1 AS BIGINT) AS candidate
                WHERE NOT EXISTS (SELECT 1 FROM mac_addresses WHERE address = ?1)
            UNION ALL
            SELECT m.address + 1 FROM mac_addresses AS m
                WHERE m.address >= ?1 AND m.address < ?2
                  AND NOT EXISTS (SELECT 1 FROM mac_addresses AS n
                                  WHERE n.address = m.address + 1)) AS candidates
    )sql");
    bind_int(lowest, 1, static_cast<std::int64_t>(range.first));
    bind_int(lowest, 2, static_cast<std::int64_t>(range.last));
    // MIN over no candidates still returns one row, holding null; that is how a used-up range
    // shows.
    if (!step(db, lowest) || column_is_null(lowest, 0))
        return std::nullopt;
    return static_cast<MacAddress>(column_int(lowest, 0));
}

}  // namespace

// Offers unit the lowest free address of the first range that has one, in the order the ranges are
// stored, and records the offer before returning it. Returns nothing, and writes nothing, when the
// pool has no range or no free address.
std::optional<MacAddress> allocate_mac(Database& db, const std::string& unit,
                                       std::optional<std::int64_t> run_id, const std::string& at,
                                       const std::string& station) {
    Transaction transaction(db);
    std::optional<MacAddress> address;
    for (const MacRange& range : pool_ranges(db)) {
        address = lowest_free_address(db, range);
        if (address)
            break;
    }
    if (!address)
        return std::nullopt;

    // ?4 fills both offered_at and updated_at, which start out equal. settled_by is left for
    // settle_mac or note_mac_carried to fill in.
    Statement record =
        prepare_kept(db,
                     "INSERT INTO mac_addresses (address, state, unit, run_id, "
                     "offered_at, updated_at, offered_by) VALUES (?1, 'offered', ?2, ?3, ?4, ?4, "
                     "?5)");
    bind_int(record, 1, static_cast<std::int64_t>(*address));
    bind_text(record, 2, unit);
    // An offer without a run is stored with a null run_id, and settle_mac will not settle it, as
    // it asks for the run the offer was made in.
    if (run_id) {
        bind_int(record, 3, *run_id);
    } else {
        bind_null(record, 3);
    }
    bind_text(record, 4, at);
    bind_text(record, 5, station);
    step_done(db, record);
    transaction.commit();
    return address;
}

// Settles an offer by what the unit reported. The row changes only if the address is recorded, was
// offered in this very run and is still in state offered; otherwise the table stays as it was and
// the discrepancy says why.
MacSettlement settle_mac(Database& db, std::int64_t run_id, bool programmed,
                         const std::optional<std::string>& attempted, const std::string& at,
                         const std::string& station) {
    MacSettlement settlement;
    const std::string outcome = programmed ? "programming" : "failing to program";
    if (!attempted) {
        settlement.discrepancy =
            "the unit reported " + outcome + " without saying which MAC address it set";
        return settlement;
    }
    auto address = parse_mac(*attempted);
    if (!address) {
        settlement.discrepancy =
            "the unit reported " + outcome + " \"" + *attempted + "\", which is not a MAC address";
        return settlement;
    }
    Transaction transaction(db);
    Statement offer =
        prepare_kept(db, "SELECT state, unit, run_id FROM mac_addresses WHERE address = ?1");
    bind_int(offer, 1, static_cast<std::int64_t>(*address));
    const std::string named = "the unit reported " + outcome + " " + mac_text(*address);
    if (!step(db, offer)) {
        settlement.discrepancy = named + ", which this pool never offered";
        return settlement;
    }
    const std::string state = column_text(offer, 0);
    const std::string offered_to = column_text(offer, 1);
    // Null is tested first, since an offer without a run belongs to no run and has no number to
    // compare.
    if (column_is_null(offer, 2) || column_int(offer, 2) != run_id) {
        settlement.discrepancy =
            named + ", which was offered to " + offered_to +
            (column_is_null(offer, 2) ? "" : " in run " + std::to_string(column_int(offer, 2))) +
            ", not to this run";
        return settlement;
    }
    // A report that is repeated ends here: the first one has moved the state on, so a second
    // cannot change the outcome or its time.
    if (state != "offered") {
        settlement.discrepancy = named + ", which is already " + state;
        return settlement;
    }
    // The numbers follow the bind calls below and not their places in the text, where ?4 comes
    // before ?3.
    Statement update = prepare_kept(db,
                                    "UPDATE mac_addresses SET state = ?1, updated_at = ?2, "
                                    "settled_by = ?4 WHERE address = ?3");
    bind_text(update, 1, programmed ? "programmed" : "failed");
    bind_text(update, 2, at);
    bind_int(update, 3, static_cast<std::int64_t>(*address));
    bind_text(update, 4, station);
    step_done(db, update);
    transaction.commit();
    settlement.address = address;
    return settlement;
}

// Records as programmed a pool address that a unit already carries, so that allocate_mac does not
// offer it to another. Text that is not an address, or an address outside the pool's ranges, is
// passed over without a discrepancy.
MacSettlement note_mac_carried(Database& db, std::int64_t run_id, const std::string& unit,
                               const std::string& carried, const std::string& at,
                               const std::string& station) {
    MacSettlement settlement;
    auto address = parse_mac(carried);
    if (!address)
        return settlement;
    const std::vector<MacRange> ranges = pool_ranges(db);
    // none_of is true for an empty list, so a pool without ranges records nothing.
    if (std::none_of(ranges.begin(), ranges.end(), [&](const MacRange& range) {
            return range.first <= *address && *address <= range.last;
        }))
        return settlement;
    Transaction transaction(db);
    Statement known =
        prepare_kept(db, "SELECT state, unit, run_id FROM mac_addresses WHERE address = ?1");
    bind_int(known, 1, static_cast<std::int64_t>(*address));
    if (step(db, known)) {
        const std::string state = column_text(known, 0);
        const std::string given_to = column_text(known, 1);
        // Only another unit's record that is not failed stands in the way. A failed address is
        // taken over by the unit found carrying it, and the unit's own record, such as an offer
        // never settled, is brought up to date.
        if (given_to != unit && state != "failed") {
            settlement.discrepancy =
                "the unit carries " + mac_text(*address) + ", which the pool gave to " + given_to +
                (column_is_null(known, 2) ? ""
                                          : " in run " + std::to_string(column_int(known, 2))) +
                " (" + state + "): the same unit at another address, or two units with one address";
            return settlement;
        }
        // offered_by and offered_at are left alone, so pool_summary still counts the offer for the
        // station that made it.
        Statement update = prepare_kept(db,
                                        "UPDATE mac_addresses SET state = 'programmed', unit = ?1, "
                                        "run_id = ?2, updated_at = ?3, settled_by = ?5 "
                                        "WHERE address = ?4");
        bind_text(update, 1, unit);
        bind_int(update, 2, run_id);
        bind_text(update, 3, at);
        bind_int(update, 4, static_cast<std::int64_t>(*address));
        bind_text(update, 5, station);
        step_done(db, update);
    } else {
        // offered_by is left out because no station offered this address; together with a filled
        // settled_by, that keeps it out of the offers in pool_summary. offered_at takes the time
        // of this note, as the summary is sorted by it.
        Statement insert = prepare_kept(db,
                                        "INSERT INTO mac_addresses (address, state, unit, run_id, "
                                        "offered_at, updated_at, settled_by) VALUES (?1, "
                                        "'programmed', ?2, ?3, ?4, ?4, ?5)");
        bind_int(insert, 1, static_cast<std::int64_t>(*address));
        bind_text(insert, 2, unit);
        bind_int(insert, 3, run_id);
        bind_text(insert, 4, at);
        bind_text(insert, 5, station);
        step_done(db, insert);
    }
    transaction.commit();
    settlement.address = address;
    return settlement;
}

// Counts the ranges and the records in one pass over the table. The totals by state take in
// records outside the present ranges, while size and free concern the ranges alone.
PoolSummary pool_summary(Database& db) {
    PoolSummary summary;
    for (const MacRange& range : pool_ranges(db)) {
        // Both ends count, hence the 1: 00-0F gives 16.
        const std::uint64_t size = range.last - range.first + 1;
        summary.ranges.push_back({range, size, size});  // less what is recorded, below
    }
    // A database of an older schema opened read-only has no station columns.
    const bool stations = schema_version(db) >= 3;
    // The two NULLs stand in for the columns an older schema lacks, so columns 6 and 7 can be read
    // either way.
    Statement rows = prepare(db, std::string("SELECT address, state, unit, run_id, offered_at, "
                                             "updated_at, ") +
                                     (stations ? "offered_by, settled_by " : "NULL, NULL ") +
                                     "FROM mac_addresses ORDER BY offered_at, address");
    while (step(db, rows)) {
        MacAllocation allocation;
        allocation.address = static_cast<MacAddress>(column_int(rows, 0));
        allocation.state = column_text(rows, 1);
        allocation.unit = column_text(rows, 2);
        if (!column_is_null(rows, 3))
            allocation.run_id = column_int(rows, 3);
        allocation.offered_at = column_text(rows, 4);
        allocation.updated_at = column_text(rows, 5);
        if (!column_is_null(rows, 6))
            allocation.offered_by = column_text(rows, 6);
        if (!column_is_null(rows, 7))
            allocation.settled_by = column_text(rows, 7);
        // These three follow the present state, so a programmed address is no longer among the
        // offered. The offered count by station, below, keeps an offer whatever became of it.
        if (allocation.state == "offered")
            ++summary.offered;
        if (allocation.state == "programmed")
            ++summary.programmed;
        if (allocation.state == "failed")
            ++summary.failed;
        // An address the pool never offered (carried by its unit) counts for
        // no station's offers.
        if (allocation.offered_by || !allocation.settled_by)
            ++summary.by_station[allocation.offered_by].offered;
        // Credited to the station that settled it, which may be another than the one that offered
        // it; a record that names no station falls under the empty key.
        if (allocation.state == "programmed")
            ++summary.by_station[allocation.settled_by].programmed;
        if (allocation.state == "failed")
            ++summary.by_station[allocation.settled_by].failed;
        // Any recorded address takes one from the range that holds it, whatever its state, just as
        // lowest_free_address treats it as taken.
        for (RangeSummary& range : summary.ranges) {
            if (allocation.address >= range.range.first && allocation.address <= range.range.last)
                --range.free;
        }
        summary.allocations.push_back(std::move(allocation));
    }
    // Summed after the rows, since each range's free count is final only then.
    for (const RangeSummary& range : summary.ranges) {
        summary.size += range.size;
        summary.free += range.free;
    }
    return summary;
}

}  // namespace station
