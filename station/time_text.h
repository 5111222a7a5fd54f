#pragma once
// Times as the station writes them: the appliance's `date` argument form and
// the ISO form kept in test records.

#include <ctime>
#include <string>

namespace station {

// `ccyymmddHHMM.SS` of the given second, in UTC or in the station's local zone.
std::string date_argument_text(std::time_t when, bool local_zone);

// ISO 8601 UTC with milliseconds ("2026-12-20T22:56:05.123Z") of a wall-clock
// time given in milliseconds since the epoch.
std::string iso_utc_text(long long epoch_ms);

// The milliseconds since the epoch of a text in that form; 0 when it is not.
long long parse_iso_utc_ms(const std::string& text);

// Current wall-clock time in milliseconds since the epoch.
long long wall_clock_ms();

}  // namespace station
