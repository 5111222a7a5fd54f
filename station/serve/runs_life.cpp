#include "runs_life.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "console.h"
#include "operator_view.h"
#include "protocol/unit_waits.h"
#include "records.h"
#include "time_text.h"
#include "verdict.h"

namespace station {

namespace {

// The longest wait between two tries to reach a database server that went away.
constexpr std::chrono::milliseconds kReconnectMaxWait{5000};

// Whether every datagram that arrived before due (monotonic ms, now or
// earlier) has been read: a unit's silence until then is known only once what
// it sent meanwhile is not still waiting in the socket (after the station was
// stopped, or behind a full read).
bool heard_everything_until(Station& station, long long due_ms) {
    const long long due_wall_us = (wall_clock_ms() - (steady_ms() - due_ms)) * 1000;
    return station.last_arrival_wall_us >= due_wall_us || !os::datagram_waiting(*station.socket);
}

// The units' sessions as the database holds them, after the connection was
// lost: a COMMIT whose answer was lost with it may have been made, and then
// the units' resends must be answered from what it recorded.
void reload_sessions(Station& station) {
    try {
        Transaction transaction(*station.db);
        for (SessionRow& session : load_sessions(*station.db, station.settings.station_name)) {
            in_addr address{};
            if (!is_own_station_address(station, session.station_address) ||
                inet_pton(AF_INET, session.unit.c_str(), &address) != 1)
                continue;
            auto known = station.units.find(address.s_addr);
            if (known != station.units.end())
                known->second.session = std::move(session);
        }
        transaction.commit();
    } catch (const std::exception& error) {
        log_line(station.io, std::string("reading the units' sessions again: ") + error.what());
    }
}

}  // namespace

Effects open_run(Station& station, Unit& unit, const Request& request, std::int64_t xid) {
    Effects effects;
    const bool banner =
        request.header.command == wire::post_message && request.status == wire::message_title;
    if (unit.session.run_id && banner)
        effects = abandon_unit_run(station, unit, "started again before its end marker");
    if (unit.session.run_id)
        return effects;
    unit.session.run_id =
        begin_run(*station.db, unit.session.unit,
                  banner ? std::optional<std::string>(request.text) : std::nullopt, now_text(),
                  station.settings.station_name);
    unit.session.run_first_xid = xid;
    effect_tile(effects, station.io, unit, [run_id = *unit.session.run_id](UnitTile& tile) {
        tile_run_started(tile, run_id);
    });
    return effects;
}

Effects abandon_unit_run(Station& station, Unit& unit, const std::string& reason) {
    Effects effects;
    if (!unit.session.run_id)
        return effects;
    std::int64_t run_id = *unit.session.run_id;
    abandon_run(*station.db, run_id, now_text(), reason);
    effect_note(effects, station.io, unit,
                "run " + std::to_string(run_id) + " INCOMPLETE: " + reason);
    effect_tile(effects, station.io, unit, [ended = wall_clock_ms(), reason](UnitTile& tile) {
        tile.verdict = VERDICT_INCOMPLETE;
        tile.verdict_reason = reason;
        tile.run_ended_wall_ms = ended;
        tile.questions.clear();
    });
    effects.ended_runs.push_back(run_id);
    unit.session.run_id.reset();
    return effects;
}

void end_run_incomplete(Station& station, Unit& unit, const std::string& reason) {
    if (!unit.session.run_id)
        return;
    Unit before = unit;
    Effects effects;
    try {
        Transaction transaction(*station.db);
        effects = abandon_unit_run(station, unit, reason);
        save_session(*station.db, session_of(station, unit));
        transaction.commit();
    } catch (const std::exception& error) {
        unit = before;
        writes_failed(station, "the end of run " + std::to_string(*unit.session.run_id),
                      error.what());
        return;
    }
    writes_succeeded(station);
    show_effects(station, effects);
}

void restore_sessions(Station& station) {
    Database& db = *station.db;
    const long long now_wall = wall_clock_ms();
    const long long now = steady_ms();
    int carried_on = 0;
    int ended = 0;
    Transaction transaction(db);
    for (SessionRow& session : load_sessions(db, station.settings.station_name)) {
        if (!is_own_station_address(station, session.station_address))
            continue;
        in_addr address{};
        if (inet_pton(AF_INET, session.unit.c_str(), &address) != 1)
            continue;
        if (session.run_id && !run_is_open(db, *session.run_id))
            session.run_id.reset();
        const long long silent_ms = now_wall - parse_iso_utc_ms(session.last_heard_at);
        const long long limit = static_cast<long long>(station.settings.silence_limit_s) * 1000;
        if (session.run_id && station.settings.silence_limit_s > 0 && silent_ms > limit) {
            abandon_run(db, *session.run_id, now_text(), "went silent while the station was down");
            session.run_id.reset();
            save_session(db, session);
            ++ended;
        }
        Unit& unit = station.units[address.s_addr];
        unit.session = session;
        unit.last_heard_ms = now - std::max(0LL, silent_ms);
        if (unit.session.run_id) {
            ++carried_on;
            change_tile(station.io, unit.session.unit, [&](UnitTile& tile) {
                tile_run_started(tile, *unit.session.run_id);
                tile.last_message = "carried on from an earlier station";
            });
        }
    }
    ended += abandon_runs_without_session(db, now_text(), "station restarted before the run ended",
                                          station.settings.station_name);
    transaction.commit();
    if (carried_on > 0)
        log_line(station.io,
                 std::to_string(carried_on) + " run(s) left open by an earlier station carried on");
    if (ended > 0)
        log_line(station.io, std::to_string(ended) +
                                 " run(s) left open by an earlier station ended as INCOMPLETE");
}

bool sessions_restored(Station& station) {
    if (station.sessions_restored)
        return true;
    if (connection_lost(*station.db))
        return false;
    try {
        restore_sessions(station);
    } catch (const DatabaseUnreachable& error) {
        // Nothing was committed: what was taken up is read again next time.
        station.units.clear();
        writes_failed(station, "the units' sessions read back at start", error.what());
        return false;
    }
    station.sessions_restored = true;
    return true;
}

// A unit whose discovery is answered now and that says nothing more took
// another station's answer, unless the answer left too late to be heard (the
// station was stopped or overloaded): the unit had stopped waiting for it and
// may have given up.
void watch_discovered_unit(Station& station, Unit& unit, long long arrived_wall_us,
                           long long received_wall_ms) {
    const long long answered_after_ms = (wall_clock_ms() * 1000 - arrived_wall_us) / 1000;
    if (answered_after_ms > wire::reply_wait_ms) {
        if (!unit.late_discovery_noted)
            log_line(station.io, "unit " + unit.session.unit + ": its discovery was answered " +
                                     std::to_string(answered_after_ms) +
                                     " ms after it came, past the unit's " +
                                     std::to_string(wire::reply_wait_ms) +
                                     " ms wait; whether it talks to another station is not known");
        unit.late_discovery_noted = true;
        return;
    }
    unit.discovered_ms = steady_ms();
    unit.discovered_wall_ms = received_wall_ms;
    unit.warned_other_station = false;
    unit.late_discovery_noted = false;
}

void check_silence(Station& station) {
    if (station.settings.silence_limit_s <= 0)
        return;
    const long long now = steady_ms();
    const long long limit = static_cast<long long>(station.settings.silence_limit_s) * 1000;
    for (auto& [key, unit] : station.units) {
        if (unit.session.run_id && unit.questions_waiting == 0 &&
            now - unit.last_heard_ms > limit &&
            heard_everything_until(station, unit.last_heard_ms + limit))
            end_run_incomplete(station, unit, "went silent");
    }
}

// A unit whose discovery was answered here and that then sent nothing more
// took another station's answer: two stations with pools of their own would
// give out the same addresses. Unless the other one writes here too.
void check_other_stations(Station& station) {
    if (station.settings.other_station_wait_s <= 0)
        return;
    const long long now = steady_ms();
    const long long wait = static_cast<long long>(station.settings.other_station_wait_s) * 1000;
    for (auto& [key, unit] : station.units) {
        if (!unit.discovered_ms || unit.warned_other_station || now - *unit.discovered_ms < wait ||
            !heard_everything_until(station, *unit.discovered_ms + wait))
            continue;
        unit.warned_other_station = true;
        bool shared = false;
        try {
            // The other station may have heard the unit before this one even
            // read its discovery: look a little further back.
            shared = heard_by_another_station(*station.db, unit.session.unit,
                                              unit.session.station_address,
                                              iso_utc_text(unit.discovered_wall_ms - 5000));
        } catch (const std::exception& error) {
            log_line(station.io,
                     std::string("looking for another station's records: ") + error.what());
        }
        if (shared) {
            log_line(station.io, "unit " + unit.session.unit +
                                     " talks to another station that records in this database");
            continue;
        }
        ++station.counters.other_station_units;
        const std::string text =
            "unit " + unit.session.unit +
            " was answered here but talks to another station: two stations with their own "
            "pools will hand out the same addresses";
        log_line(station.io, text);
        alarm_note(station, unit.session.unit, text);
    }
}

void reconnect_database(Station& station) {
    Database& db = *station.db;
    if (!connection_lost(db))
        return;
    if (!station.database_lost_since_ms) {
        station.database_lost_since_ms = steady_ms();
        log_line(station.io, "database connection lost: " + db.location +
                                 "; trying again with a growing wait, up to " +
                                 std::to_string(kReconnectMaxWait.count() / 1000) + " s");
    }
    try {
        if (!reconnect_if_lost(db, kReconnectMaxWait))
            return;
    } catch (const StationNameTaken& error) {
        // The log gets it from the station's exit; the console here.
        alarm_note(station, "station", error.what());
        flush_console(station.io);
        throw;
    }
    ++station.counters.reconnects;
    reload_sessions(station);
    const long long lost_ms = steady_ms() - *station.database_lost_since_ms;
    station.database_lost_since_ms.reset();
    log_line(station.io, "database connection made again after " + std::to_string(lost_ms) + " ms");
    console_write(station, note_line("station",
                                     "database reachable again after " +
                                         std::to_string(lost_ms / 1000) + " s",
                                     station.io.colour));
}

}  // namespace station
