#pragma once
// A unit's session with this station, from its discovery to its end marker:
// the xids it used, the request codes it sent, its open run and its resend
// memory. Kept in the database with every request, so that a restarted
// station carries on where it stopped.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database.h"
#include "replay_cache.h"

namespace station {

// The xids a unit used, counted on past 65535 (the wire has 16 bits), as
// ascending, disjoint ranges of counted values.
struct XidLog {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
};

// Notes xid; returns its counted value: the one nearest the highest so far
// (the first xid counts as itself).
std::int64_t xid_note(XidLog& log, std::uint16_t xid);

// The highest counted xid noted, or -1 for none.
std::int64_t xid_highest(const XidLog& log);

// The counted xids from 0 to last that were never noted, as text ("3, 5-9"),
// at most a few ranges and then "...". Empty when none is missing.
std::string xid_missing_text(const XidLog& log, std::int64_t last);

// The log as stored ("0-13,15") and read back; unreadable text gives an
// empty log.
std::string xid_log_text(const XidLog& log);
XidLog parse_xid_log(const std::string& text);

// Resend memory as stored: the answered entries of requests that must not run
// twice (messages, questions, MAC addresses; the others are answered afresh,
// and a pending question is put again after a restart). decode_replays
// ignores what it cannot read.
Bytes encode_replays(const ReplayCache& cache);
ReplayCache decode_replays(const Bytes& bytes);

struct SessionRow {
    std::string station;          // the name of the station that holds the session
    std::string station_address;  // the station's address the unit talks to
    std::string unit;
    std::optional<std::int64_t> run_id;  // the open run
    std::int64_t run_first_xid = 0;      // the counted xid that opened it
    XidLog xids;
    std::uint32_t commands_seen = 0;  // bit N: a request with code N since the session began
    ReplayCache replays;
    std::string last_heard_at;  // ISO UTC
};

// Writes the session (in the caller's transaction, if any).
void save_session(Database& db, const SessionRow& session);

// Whether a station other than the one at station_address heard unit at or
// after at ask it more than its discovery (its session with the unit was
// written since, past a discovery): the two stations share this database and
// the unit talks to the other one.
bool heard_by_another_station(Database& db, const std::string& unit,
                              const std::string& station_address, const std::string& at);

// The sessions of the station named station (in the caller's transaction, if
// any), taking first those that name no station (written before sessions were
// kept by station name).
std::vector<SessionRow> load_sessions(Database& db, const std::string& station);

}  // namespace station
