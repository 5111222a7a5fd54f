/*
 * Clock readings and small checks shared by the loop and its request path; the one thing changed
 * here is the cached list of own addresses, which both address checks go through.
 */
#include "state.h"

#include <arpa/inet.h>

#include <chrono>

#include "time_text.h"

namespace station {

long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

long long steady_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string now_text() {
    return iso_utc_text(wall_clock_ms());
}

// Stamps a copy: the unit in memory keeps its old last_heard_at.
SessionRow session_of(const Station& station, const Unit& unit) {
    SessionRow session = unit.session;
    session.station = station.settings.station_name;
    session.last_heard_at = now_text();
    return session;
}

bool from_own_address(Station& station, const in_addr& from) {
    const long long now = steady_ms();
    // The negative mark needs its own test: with the clock at 3000, 3000 - (-1) is 3001, under the
    // limit, and the list would stay empty.
    if (station.own_addresses_read_ms < 0 || now - station.own_addresses_read_ms > 5000) {
        station.own_addresses = os::local_addresses();
        station.own_addresses_read_ms = now;
    }
    for (const in_addr& own : station.own_addresses) {
        if (own.s_addr == from.s_addr)
            return true;
    }
    return false;
}

bool is_own_station_address(Station& station, const std::string& address) {
    // An empty setting must not match a session's empty address.
    if (!station.settings.address.empty() && address == station.settings.address)
        return true;
    in_addr parsed{};
    // Text that is not dotted IPv4 gives false before the lookup.
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && from_own_address(station, parsed);
}

bool runs_limit_met(const Station& station) {
    // Zero or less means no limit; otherwise 0 >= 0 would stop the loop at once.
    return station.settings.runs_limit > 0 &&
           station.counters.runs_ended >= static_cast<std::uint64_t>(station.settings.runs_limit);
}

}  // namespace station
