#pragma once
// The simulated clock's arithmetic: the BSD date argument form and strftime
// output, on times in seconds since the epoch (UTC). No machine clock is read
// or set here.

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

// Applies a BSD date argument [[[[[cc]yy]mm]dd]HH]MM[.SS] to the time now:
// fields left out keep now's values, seconds become 0 when .SS is left out, a
// two-digit year 69..99 is 19yy and 00..68 is 20yy. Returns the new time, or
// nothing when the argument is not in that form or names no real time.
std::optional<int64_t> apply_date_argument(const std::string& argument, int64_t now);

// strftime of time t in UTC; an empty format gives an empty text.
std::string format_utc(const std::string& format, int64_t t);

// ISO 8601 text of time t in UTC, e.g. 2026-12-20T22:56:05Z.
std::string iso_utc(int64_t t);

}  // namespace bench
