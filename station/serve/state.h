#pragma once
// What the serving station keeps while it runs: each unit it hears, the
// questions waiting for the operator, and the loop's own state. The rooms of
// the request path share this record; what a request changes on the console
// and the board is not kept here but returned as its Effects.

#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "drop_log.h"
#include "live_board.h"
#include "server.h"
#include "unit_session.h"
#include "wire.h"

namespace station {

// What the station keeps about one unit, found by its IPv4 address.
struct Unit {
    // What is kept in the database: its address (the console label), its open
    // run, xids, request codes and resend memory.
    SessionRow session;
    long long last_heard_ms = 0;  // monotonic
    int questions_waiting = 0;
    // Its discovery was answered here and nothing came since (monotonic ms).
    std::optional<long long> discovered_ms;
    long long discovered_wall_ms = 0;
    bool warned_other_station = false;
    // A discovery of it was answered too late to be heard: said once.
    bool late_discovery_noted = false;
    // The read of the socket that last took a new request of it (see
    // Station::batch_number): its reply waits for that batch's commit.
    std::uint64_t batch = 0;
};

struct Question {
    std::uint64_t id = 0;  // what the web page's answer names
    std::uint32_t unit_key = 0;
    std::int64_t run_id = 0;  // the run it was asked in, where its answer is recorded
    std::int64_t xid = 0;     // the counted xid of the request that asked it
    in_addr to{};
    in_addr local{};
    Bytes request;
    wire::Header header;
    std::string text;
    long long asked_wall_ms = 0;
    long long asked_steady_ms = 0;
    long long read_us = -1;  // monotonic time its datagram was read; -1 for a resend
    int repeats = 0;         // the unit asked again while the operator decides
};

// An answer given but not yet recorded (the database refused it): sent once
// it is, when the unit asks again.
struct UnrecordedAnswer {
    Question question;
    int answer = 0;
    std::string by;
    long long answered_wall_ms = 0;
};

// A change of a unit's tile on the web page.
struct TileChange {
    std::string unit;
    std::function<void(UnitTile&)> change;
};

// What a request shows once it is committed: console lines, tile changes and
// ends of runs (counted, their records printed). Returned by what decides
// them and shown by show_effects, or dropped with the request.
struct Effects {
    std::vector<std::string> lines;
    std::vector<TileChange> tiles;
    std::vector<std::int64_t> ended_runs;
};

// How a request is answered: with a payload at once, or by the operator; and
// what it shows once committed.
struct RequestReply {
    Bytes payload;
    bool question = false;    // a question for the operator: answered later
    std::int64_t run_id = 0;  // a question's run, and its request's counted xid
    std::int64_t xid = 0;
    Effects effects;
};

struct Station {
    const Fd* socket = nullptr;
    std::uint16_t own_port = 0;  // the port socket is bound to
    Database* db = nullptr;
    StationSettings settings;
    StationIo io;
    StationCounters counters;
    std::unordered_map<std::uint32_t, Unit> units;
    std::deque<Question> questions;  // the head is the one put to the operator
    std::uint64_t questions_asked = 0;
    // Questions answered lately, by id: how, for a web answer that came second.
    std::map<std::uint64_t, std::string> answered_questions;
    // When the web page answered the question shown on the terminal: a line
    // typed just after was meant for it, not for the next one.
    long long head_answered_on_web_ms = -1;
    std::vector<UnrecordedAnswer> unrecorded;
    bool question_shown = false;
    std::string operator_input;
    bool operator_closed = false;
    bool stop = false;
    std::optional<std::string> write_failure;         // the standing alarm, while writes fail
    std::optional<long long> database_lost_since_ms;  // while the database server is away
    bool sessions_restored = false;                   // the units' sessions read back (runs_life.h)
    std::uint64_t failed_writes = 0;
    DropLog drops;
    std::vector<in_addr> own_addresses;
    long long own_addresses_read_ms = -1;
    std::uint64_t batch_number = 0;        // reads of the socket, counted
    std::vector<os::Datagram> batch_read;  // what one read took, kept for its buffers
    std::vector<long long> batch_read_us;
    // When the latest datagram read arrived (wall clock, us): every datagram
    // that arrived before it has been read.
    long long last_arrival_wall_us = 0;
    // While a batch is released its replies wait here, so that the console
    // lines of the whole batch are written (in one write) before any of its
    // replies leaves.
    bool holding_replies = false;
    struct HeldReply {
        in_addr to;
        in_addr local;
        Bytes bytes;
        long long read_us;
    };
    std::vector<HeldReply> held_replies;
};

// The monotonic clock, in milliseconds and microseconds.
long long steady_ms();
long long steady_us();
// The wall clock as recorded in the database.
std::string now_text();

// The unit's session as it is saved: by this station, heard now.
SessionRow session_of(const Station& station, const Unit& unit);

// Whether from is one of this station's own addresses (read again every 5 s).
bool from_own_address(Station& station, const in_addr& from);
// Whether address, as a session recorded it, is this station's.
bool is_own_station_address(Station& station, const std::string& address);

// Whether the station has ended as many runs as it was asked to.
bool runs_limit_met(const Station& station);

}  // namespace station
