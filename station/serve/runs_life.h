#pragma once
// The life of the units' runs around the requests: a run opened and ended
// incomplete, the sessions a killed station left taken up, a silent unit's run
// ended, a unit that took another station's answer told, and a database
// server that went away reached again.

#include <cstdint>
#include <string>

#include "state.h"

namespace station {

// Opens a run for the unit at this request, ending one still open when the
// request is a banner (the unit started over); in the request's transaction.
Effects open_run(Station& station, Unit& unit, const Request& request, std::int64_t xid);

// Ends the unit's open run as INCOMPLETE, in the caller's transaction.
Effects abandon_unit_run(Station& station, Unit& unit, const std::string& reason);

// Ends the unit's open run as INCOMPLETE in a transaction of its own; a
// failure leaves it open for a later try.
void end_run_incomplete(Station& station, Unit& unit, const std::string& reason);

// Takes up the sessions a killed station left: their runs go on, unless their
// unit has been silent longer than the silence limit. Runs that no session
// holds are ended. Another station's sessions in the same database are left
// alone.
void restore_sessions(Station& station);

// restore_sessions once, before any request is taken: false while it cannot be
// done because the database is unreachable (it is tried again with the next
// datagrams, once the connection is made again, and nothing is answered until
// then). Other failures throw.
bool sessions_restored(Station& station);

// A unit whose discovery is answered now (it arrived at arrived_wall_us, was
// taken at received_wall_ms) is watched for taking another station's answer.
void watch_discovered_unit(Station& station, Unit& unit, long long arrived_wall_us,
                           long long received_wall_ms);

// Ends the runs of units silent past the silence limit.
void check_silence(Station& station);

// Tells of units that discovered this station and then talked to another.
void check_other_stations(Station& station);

// A database server that went away is tried again, at most once per backoff
// step; until it answers, every request fails at once (and stays unanswered).
void reconnect_database(Station& station);

}  // namespace station
