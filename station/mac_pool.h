#pragma once
// The factory's pool of MAC addresses. An address is offered to one unit at
// most, ever: each allocation is one durable transaction, made before the
// reply that carries the address leaves the station.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database.h"

namespace station {

using MacAddress = std::uint64_t;  // the 48 bits, first octet highest

struct MacRange {
    MacAddress first = 0;
    MacAddress last = 0;
};

// Parses "00:11:22:33:44:55" or "00-11-22-33-44-55" (either case, one
// separator throughout); nothing when malformed.
std::optional<MacAddress> parse_mac(const std::string& text);
// Why address cannot be a unit's own (all zeros, multicast or broadcast, the
// placeholder of an unprogrammed unit), in words; empty when it can.
std::string unit_address_fault(MacAddress address);
// Six upper-case two-digit groups joined by colons.
std::string mac_text(MacAddress address);

// Parses "FIRST-LAST"; on failure error says why (bad syntax, FIRST after LAST,
// multicast or reserved addresses in the range).
std::optional<MacRange> parse_mac_range(const std::string& text, std::string& error);

// "FIRST-LAST", as mac_text writes the two addresses.
std::string range_text(const MacRange& range);
// Every range's text, joined by ", ".
std::string ranges_text(const std::vector<MacRange>& ranges);

// The ranges of the pool kept in the database, in the order they were added
// (the order addresses are taken from them); empty when none is set. They
// never overlap.
std::vector<MacRange> pool_ranges(Database& db);

// What came of a request to change the pool's ranges.
enum class PoolChangeOutcome { changed, unchanged, refused };

struct PoolChange {
    PoolChangeOutcome outcome = PoolChangeOutcome::refused;
    // What was done, or why nothing was: names the range asked for and the
    // ranges kept. A refusal starts with the range asked for, so that callers
    // can put the option that gave it in front.
    std::string message;
};

// Each change below is one transaction: the ranges are read and written in
// it, so that stations sharing one database change the pool one at a time.
// A refused or unneeded change writes nothing.

// Makes range the pool's only range when the pool has none. The same single
// range kept is nothing to do; any other range kept refuses it.
[[nodiscard]] PoolChange set_pool_range(Database& db, const MacRange& range);

// Replaces the kept range that range overlaps with range, in its place in the
// order. range must overlap exactly one kept range and hold all of it (the
// same first address or an earlier one, the same last or a later one), so
// that every address already given from it stays within it; anything else is
// refused, as is a pool with no range.
[[nodiscard]] PoolChange widen_pool_range(Database& db, const MacRange& range);

// Appends range to the pool's ranges, after the ones kept; refused when it
// overlaps any of them.
[[nodiscard]] PoolChange add_pool_range(Database& db, const MacRange& range);

// Takes the lowest never-offered address of the first of the pool's ranges
// that has one, and records it offered to unit (and run_id, when known) by the
// station named station, durably; nothing when every range is used up or the
// pool has none.
std::optional<MacAddress> allocate_mac(Database& db, const std::string& unit,
                                       std::optional<std::int64_t> run_id, const std::string& at,
                                       const std::string& station);

// What came of a unit's report on programming an address.
struct MacSettlement {
    std::optional<MacAddress> address;  // the address now programmed or failed
    std::string discrepancy;            // otherwise, what does not fit (never empty then)
};

// The unit of run_id reported programming success or failure of the address
// it said it was setting (attempted, the text after "ATTEMPTING TO SET MAC
// ADDRESS: " in the same run; nothing when it said none). Only an address
// offered to that run and still offered is settled, by the station named
// station (whose unit reported it); anything else is a discrepancy and
// changes nothing.
MacSettlement settle_mac(Database& db, std::int64_t run_id, bool programmed,
                         const std::optional<std::string>& attempted, const std::string& at,
                         const std::string& station);

// The unit of run_id reported it already carries carried (the text after
// "MAC ADDRESS PREVIOUSLY SET: "). An address of one of the pool's ranges that the
// pool has no record of, or that failed elsewhere, becomes "programmed" for
// this unit (never to be offered); one the pool gave to another unit is a
// discrepancy (the same unit at another address, or two units with one
// address). Addresses outside every range and malformed texts change nothing.
// station names the station that settles it; an address never offered keeps
// no offering station.
MacSettlement note_mac_carried(Database& db, std::int64_t run_id, const std::string& unit,
                               const std::string& carried, const std::string& at,
                               const std::string& station);

struct MacAllocation {
    MacAddress address = 0;
    std::string state;  // offered, programmed, failed
    std::string unit;
    std::optional<std::int64_t> run_id;
    std::string offered_at;
    std::string updated_at;
    std::optional<std::string> offered_by;  // the station that offered it; nothing if unknown
    std::optional<std::string> settled_by;  // the station that recorded programmed or failed
};

// What one station did with the pool.
struct StationPoolTally {
    std::uint64_t offered = 0;     // addresses it offered, whatever became of them
    std::uint64_t programmed = 0;  // addresses it recorded programmed
    std::uint64_t failed = 0;      // and failed
};

// One range of the pool and how much of it is left.
struct RangeSummary {
    MacRange range;
    std::uint64_t size = 0;  // addresses in the range
    std::uint64_t free = 0;  // never offered, within the range
};

struct PoolSummary {
    std::vector<RangeSummary> ranges;  // in the order addresses are taken from them
    std::uint64_t size = 0;            // addresses in all ranges
    std::uint64_t free = 0;            // never offered, within any range
    std::uint64_t offered = 0;         // all recorded, any range
    std::uint64_t programmed = 0;
    std::uint64_t failed = 0;
    std::vector<MacAllocation> allocations;  // oldest first
    // By station name; rows that name no station (written before stations
    // were recorded) are under nothing.
    std::map<std::optional<std::string>, StationPoolTally> by_station;
};

// Everything `diaghost pool` shows.
PoolSummary pool_summary(Database& db);

}  // namespace station
