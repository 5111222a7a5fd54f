#pragma once
// What a unit's run tells the station and what the station shows for it: the
// status messages (the MAC address outcome read from them, the end of the
// run judged), the address handed out of the pool, and the colour bars' screen.
// Each works in the request's transaction and returns the reply with what it
// shows once committed.

#include <cstdint>

#include "state.h"

namespace station {

// A status message: shown, recorded, and read for the MAC address outcome and
// the end of the run.
RequestReply take_message(Station& station, Unit& unit, const Request& request, std::int64_t xid);

// The next address of the pool, committed with the request; an allocation
// that fails throws, so the unit is never told the pool is empty for it.
RequestReply mac_reply(Station& station, Unit& unit);

// The colour bars turned on or off, on the screen file when there is one.
RequestReply bars_reply(const Station& station, const Unit& unit, const Request& request, bool on);

}  // namespace station
