/*
 * Remembers what the station has heard from each unit and keeps it in the unit_sessions table
 * across restarts. xid_note widens each 16-bit xid to a running number and merges it into a log of
 * ranges, which the text functions print, store and read back. save_session writes a session as
 * one row, with its replies packed by encode_replays; load_sessions reads the rows and rebuilds
 * both. The ranges stay ascending with a gap between neighbours, which xid_highest and
 * xid_missing_text rely on.
 */
#include "unit_session.h"

#include <cstdlib>

namespace station {

std::int64_t xid_note(XidLog& log, std::uint16_t xid) {
    std::int64_t value = xid;
    const std::int64_t highest = xid_highest(log);
    if (highest >= 0) {
        // The distance from the highest number, taken the short way round the 16-bit circle. With
        // highest 65534 and xid 3 it is -65531, which becomes 5, so the value is 65539, that is
        // 65536 + 3. A late xid comes out below the highest in the same way.
        std::int64_t delta = static_cast<std::int64_t>(xid) - (highest & 0xFFFF);
        if (delta > 32767)
            delta -= 65536;
        if (delta < -32768)
            delta += 65536;
        value = highest + delta;
        // The numbers start at 0, so one that would fall before it keeps its raw xid: highest 2
        // and xid 65535 give -1, noted as 65535.
        if (value < 0)
            value = xid;
    }
    auto& ranges = log.ranges;
    auto at = ranges.begin();
    // Stops at the first range that holds value, touches it or lies beyond it. A repeated xid ends
    // in a range that holds it and changes nothing.
    while (at != ranges.end() && at->second < value - 1)
        ++at;
    if (at == ranges.end() || at->first > value + 1) {
        ranges.insert(at, {value, value});
        return value;
    }
    at->first = std::min(at->first, value);
    at->second = std::max(at->second, value);
    // Growing by one number can close the gap to the next range, and to no further one: 0-4 and
    // 6-9 with value 5 become 0-5, then 0-9.
    auto next = at + 1;
    if (next != ranges.end() && next->first <= at->second + 1) {
        at->second = std::max(at->second, next->second);
        ranges.erase(next);
    }
    return value;
}

std::int64_t xid_highest(const XidLog& log) {
    return log.ranges.empty() ? -1 : log.ranges.back().second;
}

namespace {

std::string range_text(std::int64_t first, std::int64_t last) {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

// next is the lowest number not yet accounted for, and each range that starts above it leaves a
// gap. Ranges 1-2 and 5 with last 7 give "0, 3-4, 6-7".
std::string xid_missing_text(const XidLog& log, std::int64_t last) {
    constexpr int kShown = 5;
    std::string text;
    int shown = 0;
    std::int64_t next = 0;
    auto add = [&](std::int64_t first, std::int64_t end) {
        // True once, at the sixth gap; later gaps add nothing.
        if (shown++ == kShown) {
            text += ", ...";
            return;
        }
        if (shown <= kShown)
            text += (text.empty() ? "" : ", ") + range_text(first, end);
    };
    for (const auto& [first, end] : log.ranges) {
        if (first > last)
            break;
        if (first > next)
            add(next, first - 1);
        next = std::max(next, end + 1);
    }
    if (next <= last)
        add(next, last);
    return text;
}

std::string xid_log_text(const XidLog& log) {
    std::string text;
    for (const auto& [first, last] : log.ranges)
        text += (text.empty() ? "" : ",") + range_text(first, last);
    return text;
}

// Reads the form xid_log_text writes, such as "0-4,7". One bad part gives an empty log, not the
// ranges read so far.
XidLog parse_xid_log(const std::string& text) {
    XidLog log;
    std::size_t at = 0;
    while (at < text.size()) {
        char* end = nullptr;
        long long first = std::strtoll(text.c_str() + at, &end, 10);
        long long last = first;
        if (end == text.c_str() + at || first < 0)
            return {};
        if (*end == '-') {
            const char* from = end + 1;
            last = std::strtoll(from, &end, 10);
            if (end == from || last < first)
                return {};
        }
        // Keeps the order and the gaps that xid_note keeps: "0-4,5" is refused, since it would
        // have been stored as 0-5.
        if (!log.ranges.empty() && first <= log.ranges.back().second + 1)
            return {};
        log.ranges.emplace_back(first, last);
        at = static_cast<std::size_t>(end - text.c_str());
        if (at < text.size()) {
            if (text[at] != ',' || at + 1 == text.size())
                return {};
            ++at;
        }
    }
    return log;
}

// Each entry is the request's size, the request, the reply's size and the reply, with 4-byte
// little-endian sizes: 10 and 20 bytes take 38. Entries still unanswered, or whose command
// answered_once does not accept, are left out and so do not outlive a restart.
Bytes encode_replays(const ReplayCache& cache) {
    Bytes out;
    for (const ReplayEntry& entry : cache.entries) {
        const std::uint16_t command =
            entry.request.size() >= 2 ? wire::get_uint16_le(entry.request.data()) : 0;
        if (!entry.answered || !answered_once(command))
            continue;
        wire::append_int32_le(out, static_cast<std::int32_t>(entry.request.size()));
        out.insert(out.end(), entry.request.begin(), entry.request.end());
        wire::append_int32_le(out, static_cast<std::int32_t>(entry.reply.size()));
        out.insert(out.end(), entry.reply.begin(), entry.reply.end());
    }
    return out;
}

ReplayCache decode_replays(const Bytes& bytes) {
    ReplayCache cache;
    std::size_t at = 0;
    // at never passes the end, so the subtraction cannot wrap. The size is checked against the
    // bytes left before anything is copied.
    auto take = [&](Bytes& into) {
        if (bytes.size() - at < 4)
            return false;
        std::int32_t size = wire::get_int32_le(bytes.data() + at);
        at += 4;
        if (size < 0 || static_cast<std::size_t>(size) > bytes.size() - at)
            return false;
        into.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(at) + size);
        at += static_cast<std::size_t>(size);
        return true;
    };
    while (at < bytes.size()) {
        ReplayEntry entry;
        // A cut or impossible entry ends the reading; the whole entries before it are kept.
        if (!take(entry.request) || !take(entry.reply))
            break;
        entry.answered = true;
        cache.entries.push_back(std::move(entry));
    }
    // Entries leave from the front, so the last ones written stay.
    while (cache.entries.size() > REPLAY_WINDOW)
        cache.entries.pop_front();
    return cache;
}

void save_session(Database& db, const SessionRow& session) {
    Statement upsert = prepare_kept(db, R"sql(
        INSERT INTO unit_sessions (station_address, unit, run_id, xids_seen, commands_seen,
                                   replays, last_heard_at, run_first_xid, station)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
        ON CONFLICT (station, station_address, unit) DO UPDATE SET
            run_id = excluded.run_id, run_first_xid = excluded.run_first_xid,
            xids_seen = excluded.xids_seen,
            commands_seen = excluded.commands_seen, replays = excluded.replays,
            last_heard_at = excluded.last_heard_at
    )sql");
    bind_text(upsert, 1, session.station_address);
    bind_text(upsert, 2, session.unit);
    if (session.run_id) {
        bind_int(upsert, 3, *session.run_id);
    } else {
        bind_null(upsert, 3);
    }
    bind_text(upsert, 4, xid_log_text(session.xids));
    bind_int(upsert, 5, session.commands_seen);
    Bytes replays = encode_replays(session.replays);
    bind_blob(upsert, 6, replays);
    bind_text(upsert, 7, session.last_heard_at);
    bind_int(upsert, 8, session.run_first_xid);
    bind_text(upsert, 9, session.station);
    step_done(db, upsert);
}

namespace {

// The column numbers follow the SELECT in load_sessions: change both together.
SessionRow read_session(Statement& rows) {
    SessionRow session;
    session.station_address = column_text(rows, 0);
    session.unit = column_text(rows, 1);
    if (!column_is_null(rows, 2))
        session.run_id = column_int(rows, 2);
    session.xids = parse_xid_log(column_text(rows, 3));
    session.commands_seen = static_cast<std::uint32_t>(column_int(rows, 4));
    Bytes replays = column_blob(rows, 5);
    if (!replays.empty())
        session.replays = decode_replays(replays);
    session.last_heard_at = column_text(rows, 6);
    session.run_first_xid = column_int(rows, 7);
    session.station = column_text(rows, 8);
    return session;
}

}  // namespace

bool heard_by_another_station(Database& db, const std::string& unit,
                              const std::string& station_address, const std::string& at) {
    // A session that holds only a discovery is that station answering the
    // same broadcast (and a rogue's answer may be what the unit took): only
    // a request past the discovery shows the unit talks to it. A discovery
    // starts the session's request codes over.
    const std::int64_t past_discovery = 0xFFFFFFFFLL & ~(std::int64_t{1} << wire::discover_host);
    // last_heard_at is compared as text, which follows time as long as both sides have the same
    // fixed-width ISO form.
    Statement heard = prepare(db,
                              "SELECT 1 FROM unit_sessions WHERE unit = ?1 AND "
                              "station_address <> ?2 AND last_heard_at >= ?3 AND "
                              "(commands_seen & ?4) <> 0");
    bind_text(heard, 1, unit);
    bind_text(heard, 2, station_address);
    bind_text(heard, 3, at);
    bind_int(heard, 4, past_discovery);
    return step(db, heard);
}

std::vector<SessionRow> load_sessions(Database& db, const std::string& station) {
    // Claiming comes before reading, so that claimed rows are loaded too. A row is left alone when
    // this station already has one for the same address and unit, as renaming it would make two
    // rows with the key that save_session's ON CONFLICT names.
    Statement claim = prepare(db, R"sql(
        UPDATE unit_sessions SET station = ?1
            WHERE station = '' AND NOT EXISTS (
                SELECT 1 FROM unit_sessions AS own
                    WHERE own.station = ?1 AND own.station_address = unit_sessions.station_address
                      AND own.unit = unit_sessions.unit)
    )sql");
    bind_text(claim, 1, station);
    step_done(db, claim);
    Statement rows = prepare(db,
                             "SELECT station_address, unit, run_id, xids_seen, commands_seen, "
                             "replays, last_heard_at, run_first_xid, station FROM unit_sessions "
                             "WHERE station = ?1 ORDER BY station_address, unit");
    bind_text(rows, 1, station);
    std::vector<SessionRow> sessions;
    while (step(db, rows))
        sessions.push_back(read_session(rows));
    return sessions;
}

}  // namespace station
