#include "server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <unordered_map>

#include "bar_screen.h"
#include "console.h"
#include "drop_log.h"
#include "mac_pool.h"
#include "protocol/mac_outcome.h"
#include "protocol/step_texts.h"
#include "protocol/unit_waits.h"
#include "records.h"
#include "replay_cache.h"
#include "report.h"
#include "request_batch.h"
#include "time_text.h"
#include "unit_session.h"
#include "verdict.h"

namespace station {

namespace {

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
    PKT_REQ header;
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

// Console lines, tile changes and ends of runs that wait for their request's
// commit.
struct Pending {
    std::vector<std::string> lines;
    std::vector<TileChange> tiles;
    std::vector<std::int64_t> ended_runs;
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
    Pending pending;
    std::optional<std::string> write_failure;         // the standing alarm, while writes fail
    std::optional<long long> database_lost_since_ms;  // while the database server is away
    std::uint64_t failed_writes = 0;
    DropLog drops;
    std::vector<in_addr> own_addresses;
    long long own_addresses_read_ms = -1;
    std::uint64_t batch_number = 0;    // reads of the socket, counted
    std::vector<Datagram> batch_read;  // what one read took, kept for its buffers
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

void log_line(Station& station, const std::string& text) {
    std::fprintf(station.io.log, "diaghost: %s\n", text.c_str());
    std::fflush(station.io.log);
}

// Console output is flushed once per turn of the loop (flush_console), not
// per line: a batch of requests shows its lines in one write.
void console_put(Station& station, const std::string& text) {
    std::fputs(text.c_str(), station.io.console);
}

void flush_console(Station& station) {
    std::fflush(station.io.console);
}

// A console line; a question on show is put again after the lines that
// interrupt it (at the end of the loop's turn).
void console_write(Station& station, const std::string& text) {
    if (station.question_shown) {
        console_put(station, "\n");
        station.question_shown = false;
    }
    console_put(station, text);
}

void note(Station& station, const Unit& unit, const std::string& text) {
    console_write(station, note_line(unit.session.unit, text, station.io.colour));
}

// A note shown in the failure colour: something the operator must act on.
void alarm_note(Station& station, const std::string& unit, const std::string& text) {
    console_write(station, message_line(unit, MSG_FAILURE, text, station.io.colour));
}

// A note shown once the request that caused it is committed.
void pending_note(Station& station, const Unit& unit, const std::string& text) {
    station.pending.lines.push_back(note_line(unit.session.unit, text, station.io.colour));
}

// A tile change shown once the request that caused it is committed.
void pending_tile(Station& station, const Unit& unit, std::function<void(UnitTile&)> change) {
    if (station.io.board != nullptr)
        station.pending.tiles.push_back({unit.session.unit, std::move(change)});
}

// A tile change shown at once (what it shows is already committed).
void change_tile(Station& station, const std::string& unit,
                 const std::function<void(UnitTile&)>& change) {
    if (station.io.board != nullptr)
        update_tile(*station.io.board, unit, change);
}

// A tile's new run: what the last run showed is cleared.
void tile_run_started(UnitTile& tile, std::int64_t run_id) {
    tile.run_id = run_id;
    tile.verdict = "running";
    tile.verdict_reason.clear();
    tile.run_started_wall_ms = wall_clock_ms();
    tile.run_ended_wall_ms = 0;
    tile.mac.reset();
    tile.step.clear();
    tile.last_answer.reset();
}

// The question is no longer offered on its unit's tile (it has an answer).
void take_question_off_tile(Station& station, const Question& question) {
    change_tile(
        station, station.units[question.unit_key].session.unit, [id = question.id](UnitTile& tile) {
            auto& waiting = tile.questions;
            waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                         [id](const TileQuestion& q) { return q.id == id; }),
                          waiting.end());
        });
}

// The database refused a write: the request stays unanswered, and the
// operator sees one standing alarm until writes succeed again.
void writes_failed(Station& station, const std::string& what, const std::string& error) {
    ++station.failed_writes;
    if (station.write_failure)
        return;
    station.write_failure = error;
    log_line(station, "recording " + what + " failed: " + error);
    if (station.io.board != nullptr)
        set_board_alarm(*station.io.board, "DATABASE WRITES FAIL (" + error +
                                               "): units are not answered until the station "
                                               "can record again");
    alarm_note(station, "station",
               "DATABASE WRITES FAIL (" + error +
                   "): units are not answered until the station can record again");
}

void writes_succeeded(Station& station) {
    if (!station.write_failure)
        return;
    log_line(station, "database writes succeed again after " +
                          std::to_string(station.failed_writes) + " failed write(s)");
    console_write(station, note_line("station",
                                     "database writes succeed again (" +
                                         std::to_string(station.failed_writes) +
                                         " failed); units are answered",
                                     station.io.colour));
    station.write_failure.reset();
    station.failed_writes = 0;
    if (station.io.board != nullptr)
        set_board_alarm(*station.io.board, "");
}

void print_record(Station& station, std::int64_t run_id) {
    if (!station.settings.print_records)
        return;
    try {
        RunFilter filter;
        filter.run_id = run_id;
        for (const RunRecord& run : load_runs(*station.db, filter))
            console_write(station, run_details(run));
    } catch (const std::exception& error) {
        log_line(station,
                 std::string("reading run ") + std::to_string(run_id) + ": " + error.what());
    }
}

// Shows what waited for the commit.
void show_pending(Station& station, const Pending& pending) {
    for (const std::string& line : pending.lines)
        console_write(station, line);
    for (const TileChange& tile : pending.tiles)
        change_tile(station, tile.unit, tile.change);
    for (std::int64_t run_id : pending.ended_runs) {
        ++station.counters.runs_ended;
        print_record(station, run_id);
    }
}

void flush_pending(Station& station) {
    Pending pending = std::move(station.pending);
    station.pending = {};
    show_pending(station, pending);
}

SessionRow session_of(const Station& station, const Unit& unit) {
    SessionRow session = unit.session;
    session.station = station.settings.station_name;
    session.last_heard_at = now_text();
    return session;
}

// Ends the unit's open run as INCOMPLETE, in the caller's transaction.
void abandon_unit_run(Station& station, Unit& unit, const std::string& reason) {
    if (!unit.session.run_id)
        return;
    std::int64_t run_id = *unit.session.run_id;
    abandon_run(*station.db, run_id, now_text(), reason);
    pending_note(station, unit, "run " + std::to_string(run_id) + " INCOMPLETE: " + reason);
    pending_tile(station, unit, [ended = wall_clock_ms(), reason](UnitTile& tile) {
        tile.verdict = VERDICT_INCOMPLETE;
        tile.verdict_reason = reason;
        tile.run_ended_wall_ms = ended;
        tile.questions.clear();
    });
    station.pending.ended_runs.push_back(run_id);
    unit.session.run_id.reset();
}

// Ends the unit's open run as INCOMPLETE in a transaction of its own; a
// failure leaves it open for a later try.
void end_run_incomplete(Station& station, Unit& unit, const std::string& reason) {
    if (!unit.session.run_id)
        return;
    Unit before = unit;
    try {
        Transaction transaction(*station.db);
        abandon_unit_run(station, unit, reason);
        save_session(*station.db, session_of(station, unit));
        transaction.commit();
    } catch (const std::exception& error) {
        unit = before;
        station.pending = {};
        writes_failed(station, "the end of run " + std::to_string(*unit.session.run_id),
                      error.what());
        return;
    }
    writes_succeeded(station);
    flush_pending(station);
}

// Sends a reply; read_us, when not -1, is when its request was read, for the
// service times.
void send_reply(Station& station, const in_addr& to, const in_addr& local, const Bytes& reply,
                long long read_us = -1) {
    if (station.holding_replies) {
        station.held_replies.push_back({to, local, reply, read_us});
        return;
    }
    std::string error =
        send_datagram(*station.socket, to, station.settings.reply_port, local, reply);
    if (!error.empty()) {
        log_line(station, error);
        return;
    }
    ++station.counters.replies;
    if (read_us >= 0)
        add_service_time(station.counters.service_time, steady_us() - read_us);
}

// Writes the console lines waiting, then sends the replies held back for
// them, and sends replies at once again.
void send_held_replies(Station& station) {
    station.holding_replies = false;
    flush_console(station);
    std::vector<Station::HeldReply> held;
    held.swap(station.held_replies);
    for (const Station::HeldReply& reply : held)
        send_reply(station, reply.to, reply.local, reply.bytes, reply.read_us);
}

// Commits the batch and releases what waited for it; when the commit fails,
// every request of the batch is undone and stays unanswered.
void finish_batch(Station& station, RequestBatch& batch) {
    if (std::optional<std::string> error = batch.commit()) {
        batch.undo();
        writes_failed(station, "a batch of requests", *error);
        return;
    }
    // The replies go once the batch's console lines are written, whatever
    // way the release ends.
    struct SendHeldReplies {
        Station& station;
        ~SendHeldReplies() { send_held_replies(station); }
    } send_held{station};
    station.holding_replies = true;
    batch.release();
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether a message is one the unit sends as it begins a step of its tests
// ("TESTING FLASH.", "Testing video at ...", "PRESS THE RESET BUTTON.").
bool starts_a_step(const std::string& text) {
    static const std::string kTesting = "testing ";
    if (text.size() >= kTesting.size() &&
        std::equal(kTesting.begin(), kTesting.end(), text.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
        return true;
    return text == wire::reset_test_started;
}

const std::string kPreviouslySet = wire::mac_previously_set;
const std::string kAttempting = wire::mac_attempting;

// A status message: shown, recorded, and read for the MAC address outcome and
// the end of the run; in the request's transaction.
void take_message(Station& station, Unit& unit, const Request& request, std::int64_t xid) {
    station.pending.lines.push_back(
        message_line(unit.session.unit, request.status, request.text, station.io.colour));
    const std::string at = now_text();
    Database& db = *station.db;
    const std::int64_t run_id = *unit.session.run_id;
    add_message(db, run_id, at, request.status, request.text);
    pending_tile(station, unit, [status = request.status, text = request.text](UnitTile& tile) {
        tile.last_message = text;
        tile.last_status = status;
        if (status == MSG_TITLE || starts_a_step(text))
            tile.step = text;
        tile.last_heard_wall_ms = wall_clock_ms();
    });

    if (starts_with(request.text, kPreviouslySet)) {
        const std::string carried = request.text.substr(kPreviouslySet.size());
        set_run_mac(db, run_id, carried);
        pending_tile(station, unit, [carried](UnitTile& tile) { tile.mac = carried; });
        MacSettlement noted = note_mac_carried(db, run_id, unit.session.unit, carried, at,
                                               station.settings.station_name);
        if (noted.address) {
            pending_note(station, unit,
                         mac_text(*noted.address) + " is in this unit: never offered");
        } else if (!noted.discrepancy.empty()) {
            add_discrepancy(db, run_id, at, noted.discrepancy);
            station.pending.lines.push_back(
                message_line(unit.session.unit, MSG_FAILURE,
                             "MAC ADDRESS DISCREPANCY: " + noted.discrepancy, station.io.colour));
        }
    } else if (starts_with(request.text, kAttempting)) {
        const std::string attempted = request.text.substr(kAttempting.size());
        set_run_mac(db, run_id, attempted);
        pending_tile(station, unit, [attempted](UnitTile& tile) { tile.mac = attempted; });
    } else if (request.text == wire::mac_programmed || request.text == wire::mac_not_programmed) {
        bool programmed = request.text == wire::mac_programmed;
        MacSettlement settled =
            settle_mac(db, run_id, programmed, latest_message_after(db, run_id, kAttempting), at,
                       station.settings.station_name);
        if (settled.address) {
            pending_note(station, unit,
                         mac_text(*settled.address) + (programmed ? " programmed" : " failed"));
        } else {
            add_discrepancy(db, run_id, at, settled.discrepancy);
            station.pending.lines.push_back(
                message_line(unit.session.unit, MSG_FAILURE,
                             "MAC ADDRESS DISCREPANCY: " + settled.discrepancy, station.io.colour));
        }
    }

    if (request.status == MSG_END) {
        RunTraffic traffic;
        traffic.commands_seen = unit.session.commands_seen;
        traffic.requests_not_seen = xid_missing_text(unit.session.xids, xid);
        traffic.station_version = station.settings.firmware_version;
        if (unit.session.run_first_xid > 1) {
            std::string before_run =
                "1" + (unit.session.run_first_xid > 2
                           ? "-" + std::to_string(unit.session.run_first_xid - 1)
                           : std::string());
            traffic.requests_not_seen =
                before_run + " (before this run began)" +
                (traffic.requests_not_seen.empty() ? "" : ", " + traffic.requests_not_seen);
        }
        Judgement judgement = finish_run(db, run_id, at, traffic);
        pending_note(station, unit,
                     "run " + std::to_string(run_id) + " ended: " + judgement.verdict);
        pending_tile(station, unit, [judgement, ended = wall_clock_ms()](UnitTile& tile) {
            tile.verdict = judgement.verdict;
            tile.verdict_reason = judgement.verdict == VERDICT_PASS ? "" : judgement.reason;
            tile.run_ended_wall_ms = ended;
        });
        if (judgement.verdict != VERDICT_PASS)
            pending_note(station, unit, "run " + std::to_string(run_id) + ": " + judgement.reason);
        station.pending.ended_runs.push_back(run_id);
        unit.session.run_id.reset();
    }
}

// The next address of the pool, committed with the request; an allocation
// that fails throws, so the unit is never told the pool is empty for it.
Bytes mac_reply(Station& station, Unit& unit) {
    std::optional<MacAddress> address =
        allocate_mac(*station.db, unit.session.unit, unit.session.run_id, now_text(),
                     station.settings.station_name);
    if (!address) {
        pending_note(station, unit,
                     pool_ranges(*station.db).empty() ? "no MAC address to give (no pool set)"
                                                      : "no MAC address to give (pool empty)");
        return text_payload("");
    }
    std::string text = mac_text(*address);
    pending_note(station, unit, "MAC address offered: " + text);
    pending_tile(station, unit, [text](UnitTile& tile) { tile.mac = text; });
    if (unit.session.run_id)
        set_run_mac(*station.db, *unit.session.run_id, text);
    return text_payload(text);
}

Bytes bars_reply(Station& station, Unit& unit, const Request& request, bool on) {
    BarScreen screen;
    screen.on = on;
    screen.unit = unit.session.unit;
    if (on) {
        bool default_resolution = request.width == 0 && request.height == 0;
        screen.width = default_resolution ? station.settings.default_width : request.width;
        screen.height = default_resolution ? station.settings.default_height : request.height;
        screen.bar_width = station.settings.bar_width;
        pending_note(station, unit,
                     "colour bars on at " + std::to_string(screen.width) + "x" +
                         std::to_string(screen.height) + ", bar width " +
                         std::to_string(screen.bar_width));
    } else {
        pending_note(station, unit, "colour bars off");
    }
    if (station.settings.screen_file) {
        std::string error = write_bar_screen(*station.settings.screen_file, screen);
        if (!error.empty())
            log_line(station, error);
    }
    return int_payload(on ? station.settings.bar_width : 0);
}

void show_question(Station& station) {
    if (station.question_shown || station.questions.empty())
        return;
    const Question& question = station.questions.front();
    const Unit& unit = station.units[question.unit_key];
    if (station.questions.size() > 1) {
        console_put(station, note_line(unit.session.unit,
                                       std::to_string(station.questions.size() - 1) +
                                           " more question(s) waiting after this one",
                                       station.io.colour));
    }
    console_put(station, question_prompt(unit.session.unit, question.text, station.io.colour));
    station.question_shown = true;
}

// What answers from the web page are recorded as answered by, followed by
// the browser's address.
const std::string kWebPageAnswer = "web page";

// How many answered questions are remembered for web answers that come second.
constexpr std::size_t kAnswersRemembered = 1024;

void remember_answer(Station& station, std::uint64_t id, const std::string& how) {
    if (id == 0)
        return;
    station.answered_questions[id] = how;
    while (station.answered_questions.size() > kAnswersRemembered)
        station.answered_questions.erase(station.answered_questions.begin());
}

// Takes the answer into the batch with the unit's session; it is shown and
// sent once the batch commits. When the database refuses, the answer is kept
// and sent once it is recorded, when the unit asks again.
void answer_question(Station& station, RequestBatch& batch, const Question& question, int answer,
                     const std::string& by, long long answered_ms) {
    const std::uint32_t key = question.unit_key;
    Unit& unit = station.units[key];
    QuestionRecord entry;
    entry.asked_at = iso_utc_text(question.asked_wall_ms);
    entry.answered_at = iso_utc_text(answered_ms);
    entry.text = question.text;
    entry.answer = answer;
    entry.answered_by = by;
    entry.wait_ms = steady_ms() - question.asked_steady_ms;
    Bytes reply = build_reply(question.header, int_payload(answer));
    SessionRow before = unit.session;
    try {
        batch.begin();
        Transaction transaction(*station.db);
        // In the run that asked it, even one that has ended since.
        answer_asked_question(*station.db, question.run_id, question.xid, entry);
        replay_note_reply(unit.session.replays, question.request, reply);
        save_session(*station.db, session_of(station, unit));
        transaction.commit();
    } catch (const std::exception& error) {
        unit.session = std::move(before);
        writes_failed(station, "an answer", error.what());
        station.unrecorded.push_back(UnrecordedAnswer{question, answer, by, answered_ms});
        if (!batch.open())
            batch.undo();
        return;
    }
    UnrecordedAnswer taken{question, answer, by, answered_ms};
    batch.add(
        [&station, key, taken, reply = std::move(reply)] {
            writes_succeeded(station);
            Unit& answered = station.units[key];
            note(station, answered,
                 "answer to \"" + taken.question.text + "\": " + answer_words(taken.answer) + " (" +
                     taken.by + ")");
            --answered.questions_waiting;
            answered.last_heard_ms = steady_ms();
            remember_answer(station, taken.question.id,
                            answer_words(taken.answer) + " by " + taken.by);
            change_tile(station, answered.session.unit, [&taken](UnitTile& tile) {
                tile.last_answer =
                    TileAnswer{taken.question.text, taken.answer, taken.by, taken.answered_wall_ms};
            });
            const bool operator_answered =
                taken.by == "operator" || starts_with(taken.by, kWebPageAnswer);
            if (operator_answered)
                ++station.counters.answered_after_question;
            send_reply(station, taken.question.to, taken.question.local, reply,
                       operator_answered ? -1 : taken.question.read_us);
        },
        [&station, key, taken, before = std::move(before)] {
            station.units[key].session = before;
            station.unrecorded.push_back(taken);
        });
}

// Puts a question to the operator, or answers it from the script or the
// fixed answer (taken into answers).
void ask(Station& station, RequestBatch& answers, Question question) {
    if (auto answer = take_scripted_answer(station.settings.answer_script)) {
        console_write(station, question_prompt(station.units[question.unit_key].session.unit,
                                               question.text, station.io.colour) +
                                   "\n");
        answer_question(station, answers, question, *answer, "script", wall_clock_ms());
        return;
    }
    if (station.settings.fixed_answer) {
        console_write(station, question_prompt(station.units[question.unit_key].session.unit,
                                               question.text, station.io.colour) +
                                   "\n");
        answer_question(station, answers, question, *station.settings.fixed_answer, "fixed answer",
                        wall_clock_ms());
        return;
    }
    if ((station.io.operator_fd < 0 || station.operator_closed) && station.io.board == nullptr) {
        log_line(station,
                 "a question waits for an operator, but there is no operator input "
                 "(give --answer or --answer-script)");
    }
    question.id = ++station.questions_asked;
    change_tile(station, station.units[question.unit_key].session.unit,
                [asked = TileQuestion{question.id, question.text, question.asked_wall_ms}](
                    UnitTile& tile) { tile.questions.push_back(asked); });
    station.questions.push_back(std::move(question));
    show_question(station);
}

// A resend of a question whose answer is known but not yet recorded: try to
// record it (in batch) and send it again. Returns whether the resend was one.
bool retry_unrecorded_answer(Station& station, RequestBatch& batch, std::uint32_t key,
                             const Bytes& request) {
    for (auto at = station.unrecorded.begin(); at != station.unrecorded.end(); ++at) {
        if (at->question.unit_key != key || at->question.request != request)
            continue;
        UnrecordedAnswer unrecorded = std::move(*at);
        station.unrecorded.erase(at);
        // The reply goes to a resend: not a service time of its own.
        unrecorded.question.read_us = -1;
        answer_question(station, batch, unrecorded.question, unrecorded.answer, unrecorded.by,
                        unrecorded.answered_wall_ms);
        return true;
    }
    return false;
}

// The station's address as the unit reached it.
in_addr station_address_for(const Datagram& datagram) {
    in_addr local = datagram.local;
    if (local.s_addr == INADDR_ANY)
        interface_address(datagram.interface_index, local);
    return local;
}

// Requests whose effects must reach the disk before the reply: what they
// record cannot be had again from the unit.
bool recorded_on_disk(std::uint16_t command) {
    return command == CMD_POST_MESSAGE || command == CMD_GET_MAC_ADDRESS;
}

// Opens a run for the unit at this request, ending one still open when the
// request is a banner (the unit started over).
void open_run(Station& station, Unit& unit, const Request& request, std::int64_t xid) {
    const bool banner = request.header.command == CMD_POST_MESSAGE && request.status == MSG_TITLE;
    if (unit.session.run_id && banner)
        abandon_unit_run(station, unit, "started again before its end marker");
    if (unit.session.run_id)
        return;
    unit.session.run_id =
        begin_run(*station.db, unit.session.unit,
                  banner ? std::optional<std::string>(request.text) : std::nullopt, now_text(),
                  station.settings.station_name);
    unit.session.run_first_xid = xid;
    pending_tile(station, unit, [run_id = *unit.session.run_id](UnitTile& tile) {
        tile_run_started(tile, run_id);
    });
}

// The unit that sent the datagram, noted as heard now.
Unit& heard_unit(Station& station, const Datagram& datagram) {
    Unit& unit = station.units[datagram.from.sin_addr.s_addr];
    if (unit.session.unit.empty())
        unit.session.unit = address_text(datagram.from.sin_addr);
    unit.last_heard_ms = steady_ms();
    if (station.counters.first_request_ms < 0)
        station.counters.first_request_ms = unit.last_heard_ms;
    station.counters.last_request_ms = unit.last_heard_ms;
    return unit;
}

// A resend of a request already taken is answered again as before or, while
// its answer waits for the operator (or the database), noted as the unit
// still waiting. Returns whether the request was a resend.
bool take_repeat(Station& station, RequestBatch& batch, Unit& unit, const Datagram& datagram,
                 const Request& request) {
    const std::uint32_t key = datagram.from.sin_addr.s_addr;
    const std::uint16_t command = request.header.command;
    Bytes cached;
    switch (replay_lookup(unit.session.replays, datagram.bytes, cached)) {
        case ReplayState::answered:
            ++station.counters.repeats;
            ++station.counters.repeats_by_command[command];
            log_line(station, "repeat of " + command_name(command) + " xid " +
                                  std::to_string(request.header.xid) + " from " +
                                  unit.session.unit + ": answered again");
            if (unit.batch == station.batch_number) {
                // Its reply may not be committed yet, and a reply of the
                // unit's waits in the batch: after them, in order.
                batch.add([&station, to = datagram.from.sin_addr, local = datagram.local,
                           cached = std::move(cached)] { send_reply(station, to, local, cached); },
                          [] {});
            } else {
                send_reply(station, datagram.from.sin_addr, datagram.local, cached);
            }
            return true;
        case ReplayState::pending:
            ++station.counters.repeats;
            ++station.counters.repeats_by_command[command];
            if (retry_unrecorded_answer(station, batch, key, datagram.bytes))
                return true;
            // The unit asks again every few seconds while it waits: say so once.
            for (Question& question : station.questions) {
                if (question.unit_key == key && question.request == datagram.bytes &&
                    ++question.repeats == 1)
                    log_line(station, "repeat of " + command_name(command) + " xid " +
                                          std::to_string(request.header.xid) + " from " +
                                          unit.session.unit + ": still waiting for the operator");
            }
            return true;
        case ReplayState::unseen:
            break;
    }
    return false;
}

// How a request is answered: with a payload at once, or by the operator.
struct RequestReply {
    Bytes payload;
    bool question = false;    // a question for the operator: answered later
    std::int64_t run_id = 0;  // a question's run, and its request's counted xid
    std::int64_t xid = 0;
};

// The reply to one kind of request, in the request's transaction.
RequestReply reply_to(Station& station, Unit& unit, const Datagram& datagram,
                      const Request& request, std::int64_t xid) {
    Bytes payload;
    bool question = false;
    std::int64_t run_id = 0;
    switch (request.header.command) {
        case CMD_DISCOVER_HOST: {
            std::string address = station.settings.address.empty()
                                      ? address_text(station_address_for(datagram))
                                      : station.settings.address;
            pending_note(station, unit, "discovered this station at " + address);
            payload = text_payload(address);
            break;
        }
        case CMD_GET_TIME:
            payload =
                text_payload(date_argument_text(std::time(nullptr), station.settings.local_time));
            break;
        case CMD_ECHO:
            payload = request.payload;
            break;
        case CMD_GET_MAC_ADDRESS:
            payload = mac_reply(station, unit);
            break;
        case CMD_GET_FLASH_VERSION:
            payload = text_payload(station.settings.firmware_version);
            break;
        case CMD_MESSAGE_BOX:
            // Recorded as asked now, so that the run's record holds it even
            // if the run ends before an answer comes.
            question = true;
            run_id = *unit.session.run_id;
            ask_question(*station.db, run_id, xid, now_text(), request.text);
            break;
        case CMD_POST_MESSAGE:
            take_message(station, unit, request, xid);
            payload = int_payload(0);
            break;
        case CMD_GET_USB_COUNT:
            payload = int_payload(
                station.settings.usb_device
                    ? count_usb_devices(station.settings.sysfs_root, *station.settings.usb_device)
                    : station.settings.usb_count);
            break;
        case CMD_ACTIVATE_VIDEO_BARS:
            payload = bars_reply(station, unit, request, true);
            break;
        case CMD_DEACTIVATE_VIDEO_BARS:
            payload = bars_reply(station, unit, request, false);
            break;
    }
    return RequestReply{std::move(payload), question, run_id, xid};
}

// Tries of a request that meets other stations' writes, before it is left
// unanswered (its unit sends it again).
constexpr int kConflictAttempts = 8;

// The longest wait between two tries to reach a database server that went away.
constexpr std::chrono::milliseconds kReconnectMaxWait{5000};
// A statement or commit of the station's own is small: a server that takes
// longer than this is hung, and the station says so (above the server's lock
// timeout of 5 s, which answers a wait for another station's lock).
constexpr std::chrono::milliseconds kDatabaseAnswerLimit{8000};

// Takes the request into the unit's session and its run, and works out the
// reply, in a savepoint of the batch's transaction. When the database
// refuses, the unit's session is left as before, nothing waits to be shown,
// and there is no reply: the request stays unanswered.
std::optional<RequestReply> record_request(Station& station, RequestBatch& batch, Unit& unit,
                                           const SessionRow& before, const Datagram& datagram,
                                           const Request& request, bool fresh_session) {
    const std::uint16_t command = request.header.command;
    const bool discovery = command == CMD_DISCOVER_HOST;
    station.pending = {};
    // Another station that wrote the same row first (an address both took as
    // the lowest free one): the request is taken again from the start and sees
    // what the other committed.
    for (int attempt = 1;; ++attempt)
        try {
            batch.begin();
            Transaction transaction(*station.db);
            if (fresh_session || (discovery && request.header.xid == 0) ||
                unit.session.xids.ranges.empty()) {
                if (fresh_session)
                    abandon_unit_run(station, unit, "started again before its end marker");
                unit.session.xids = {};
                unit.session.commands_seen = 0;
                unit.session.replays = {};
            }
            unit.session.station_address = address_text(station_address_for(datagram));
            unit.session.station = station.settings.station_name;
            const std::int64_t xid = xid_note(unit.session.xids, request.header.xid);
            unit.session.commands_seen |= 1U << command;
            if (!discovery)
                open_run(station, unit, request, xid);
            RequestReply reply = reply_to(station, unit, datagram, request, xid);
            replay_note_request(unit.session.replays, datagram.bytes);
            if (!reply.question)
                replay_note_reply(unit.session.replays, datagram.bytes,
                                  build_reply(request.header, reply.payload));
            save_session(*station.db, session_of(station, unit));
            transaction.commit();
            return reply;
        } catch (const WriteConflict& conflict) {
            unit.session = before;
            station.pending = {};
            ++station.counters.write_conflicts;
            if (attempt < kConflictAttempts) {
                // A conflict in the batch's first request may take the whole
                // transaction with it; the request is then taken in a new one.
                if (!batch.open())
                    batch.undo();
                continue;
            }
            ++station.counters.unanswered;
            writes_failed(
                station, command_name(command) + " from " + unit.session.unit,
                std::string(conflict.what()) + " (" + std::to_string(attempt) + " tries)");
            if (!batch.open())
                batch.undo();
            return std::nullopt;
        } catch (const std::exception& error) {
            unit.session = before;
            station.pending = {};
            ++station.counters.unanswered;
            writes_failed(station, command_name(command) + " from " + unit.session.unit,
                          error.what());
            // SQLite may have rolled back the whole transaction: then the batch's
            // earlier requests are undone too.
            if (!batch.open())
                batch.undo();
            return std::nullopt;
        }
}

// Puts the unit's question to the operator (or the script, or the fixed answer).
void put_question(Station& station, RequestBatch& answers, Unit& unit, const Datagram& datagram,
                  const Request& request, const RequestReply& reply, long long read_us) {
    Question asked;
    asked.unit_key = datagram.from.sin_addr.s_addr;
    asked.run_id = reply.run_id;
    asked.xid = reply.xid;
    asked.to = datagram.from.sin_addr;
    asked.local = datagram.local;
    asked.request = datagram.bytes;
    asked.header = request.header;
    asked.text = request.text;
    asked.asked_wall_ms = wall_clock_ms();
    asked.asked_steady_ms = steady_ms();
    asked.read_us = read_us;
    ++unit.questions_waiting;
    ask(station, answers, std::move(asked));
}

// A request taken into a batch, waiting for its commit.
struct TakenRequest {
    Datagram datagram;
    Request request;
    long long read_us = 0;
    long long received_wall_ms = 0;
    RequestReply reply;
    Pending pending;
};

// A unit whose discovery is answered now and that says nothing more took
// another station's answer, unless the answer left too late to be heard (the
// station was stopped or overloaded): the unit had stopped waiting for it and
// may have given up.
void watch_discovered_unit(Station& station, Unit& unit, const TakenRequest& taken) {
    const long long answered_after_ms =
        (wall_clock_ms() * 1000 - taken.datagram.arrived_wall_us) / 1000;
    if (answered_after_ms > wire::reply_wait_ms) {
        if (!unit.late_discovery_noted)
            log_line(station, "unit " + unit.session.unit + ": its discovery was answered " +
                                  std::to_string(answered_after_ms) +
                                  " ms after it came, past the unit's " +
                                  std::to_string(wire::reply_wait_ms) +
                                  " ms wait; whether it talks to another station is not known");
        unit.late_discovery_noted = true;
        return;
    }
    unit.discovered_ms = steady_ms();
    unit.discovered_wall_ms = taken.received_wall_ms;
    unit.warned_other_station = false;
    unit.late_discovery_noted = false;
}

// What a request does once its batch is committed: shows what waited, puts
// its question or sends its reply.
void release_request(Station& station, RequestBatch& answers, const TakenRequest& taken) {
    const std::uint16_t command = taken.request.header.command;
    Unit& unit = station.units[taken.datagram.from.sin_addr.s_addr];
    writes_succeeded(station);
    ++station.counters.requests;
    ++station.counters.requests_by_command[command];
    if (command == CMD_DISCOVER_HOST && taken.request.header.xid == 0)
        watch_discovered_unit(station, unit, taken);
    show_pending(station, taken.pending);
    if (command == CMD_GET_MAC_ADDRESS && station.settings.crash_after_allocation) {
        send_held_replies(station);
        raise(SIGKILL);
    }

    if (taken.reply.question) {
        put_question(station, answers, unit, taken.datagram, taken.request, taken.reply,
                     taken.read_us);
        return;
    }
    send_reply(station, taken.datagram.from.sin_addr, taken.datagram.local,
               build_reply(taken.request.header, taken.reply.payload), taken.read_us);
}

// Takes a request into batch; questions it puts are answered into answers.
void take_request(Station& station, RequestBatch& batch, RequestBatch& answers,
                  const Datagram& datagram, const Request& request, long long read_us) {
    Unit& unit = heard_unit(station, datagram);
    const long long received_wall_ms = wall_clock_ms();
    const std::uint16_t command = request.header.command;
    const bool discovery = command == CMD_DISCOVER_HOST;
    // A discovery with xid 0 after more of the session is the unit starting
    // over, however like an earlier one its bytes are.
    const bool fresh_session =
        discovery && request.header.xid == 0 && xid_highest(unit.session.xids) > 0;

    if (!discovery && unit.discovered_ms) {
        if (unit.warned_other_station)
            note(station, unit, "talks to this station after all");
        unit.discovered_ms.reset();
        unit.warned_other_station = false;
    }
    if (!discovery)
        unit.late_discovery_noted = false;
    if (!fresh_session && take_repeat(station, batch, unit, datagram, request))
        return;

    SessionRow before = unit.session;
    std::optional<RequestReply> reply =
        record_request(station, batch, unit, before, datagram, request, fresh_session);
    if (!reply)
        return;
    unit.batch = station.batch_number;
    const std::uint32_t key = datagram.from.sin_addr.s_addr;
    TakenRequest taken{datagram,         request,           read_us,
                       received_wall_ms, std::move(*reply), std::move(station.pending)};
    station.pending = {};
    batch.add([&station, &answers,
               taken = std::move(taken)] { release_request(station, answers, taken); },
              [&station, key, before = std::move(before)] {
                  station.units[key].session = before;
                  ++station.counters.unanswered;
              });
}

void log_drop(Station& station, const std::string& reason, const std::string& line) {
    ++station.counters.dropped;
    ++station.counters.dropped_by_reason[reason];
    std::string shown = drop_log_note(station.drops, reason, line, steady_ms());
    if (!shown.empty())
        log_line(station, shown + " (further drops of this kind are summed up every " +
                              std::to_string(station.drops.interval_ms / 1000) + " s)");
}

bool from_own_address(Station& station, const in_addr& from) {
    const long long now = steady_ms();
    if (station.own_addresses_read_ms < 0 || now - station.own_addresses_read_ms > 5000) {
        station.own_addresses = local_addresses();
        station.own_addresses_read_ms = now;
    }
    for (const in_addr& own : station.own_addresses) {
        if (own.s_addr == from.s_addr)
            return true;
    }
    return false;
}

void take_datagram(Station& station, RequestBatch& batch, RequestBatch& answers,
                   const Datagram& datagram, long long read_us) {
    const std::string source =
        address_text(datagram.from.sin_addr) + ":" + std::to_string(ntohs(datagram.from.sin_port));
    // Units send from a port their system picks and take replies on the reply
    // port: a datagram from that port, or from this station, is a station's
    // reply, and answering it would start two stations answering each other.
    if (ntohs(datagram.from.sin_port) == station.settings.reply_port ||
        ntohs(datagram.from.sin_port) == station.own_port ||
        from_own_address(station, datagram.from.sin_addr)) {
        log_drop(station, "from-a-station",
                 "dropped datagram from " + source + ": from-a-station (not answered)");
        return;
    }
    ParsedRequest parsed = parse_request(datagram.bytes.data(), datagram.size);
    if (parsed.fault != RequestFault::none) {
        log_drop(station, fault_name(parsed.fault),
                 "dropped datagram from " + source + ": " + fault_name(parsed.fault) + " (" +
                     parsed.detail + ")");
        return;
    }
    take_request(station, batch, answers, datagram, parsed.request, read_us);
}

// A terminal answer typed this soon after the web page answered the question
// on show was meant for that one.
constexpr long long kTerminalAnswerOverlapMs = 2000;

void take_operator_line(Station& station, const std::string& line) {
    if (station.questions.empty()) {
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            log_line(station, "no question is waiting; input ignored: " + line);
        return;
    }
    auto answer = operator_answer(line);
    // The operator's line end was echoed on a terminal; elsewhere end the prompt.
    if (!isatty(fileno(station.io.console)))
        console_put(station, "\n");
    station.question_shown = false;
    if (!answer) {
        // Labelled with the unit the question on show is from, as its prompt is.
        const Unit& asking = station.units[station.questions.front().unit_key];
        console_write(station,
                      note_line(asking.session.unit, "please answer y or n", station.io.colour));
        show_question(station);
        return;
    }
    if (station.head_answered_on_web_ms >= 0 &&
        steady_ms() - station.head_answered_on_web_ms < kTerminalAnswerOverlapMs) {
        // Typed for the question the web page has just answered: not for
        // the one now shown, which the operator has hardly seen.
        station.head_answered_on_web_ms = -1;
        console_write(station, note_line("station",
                                         "that answer came just after the web page answered the "
                                         "question; it was not used: answer the question below",
                                         station.io.colour));
        show_question(station);
        return;
    }
    station.head_answered_on_web_ms = -1;
    Question question = std::move(station.questions.front());
    station.questions.pop_front();
    take_question_off_tile(station, question);
    RequestBatch answers(*station.db, Durability::disk);
    answer_question(station, answers, question, *answer, "operator", wall_clock_ms());
    finish_batch(station, answers);
    show_question(station);
}

// Takes the answers the web page posted: the first answer to a question
// wins, whether from the page or the terminal, and the page is told which.
void take_web_answers(Station& station) {
    for (WebAnswer& posted : take_web_answers(*station.io.board)) {
        auto found = std::find_if(station.questions.begin(), station.questions.end(),
                                  [&](const Question& q) { return q.id == posted.question_id; });
        if (found == station.questions.end() ||
            station.units[found->unit_key].session.unit != posted.unit) {
            auto answered = station.answered_questions.find(posted.question_id);
            settle_web_answer(*station.io.board, posted.ticket,
                              WebAnswerOutcome{false, answered != station.answered_questions.end()
                                                          ? "already answered " + answered->second
                                                          : "no such question is waiting"});
            continue;
        }
        if (posted.answer != wire::answer_yes && posted.answer != wire::answer_no) {
            settle_web_answer(*station.io.board, posted.ticket,
                              WebAnswerOutcome{false, "an answer is yes or no"});
            continue;
        }
        const bool shown_on_terminal = found == station.questions.begin() && station.question_shown;
        Question question = std::move(*found);
        station.questions.erase(found);
        if (shown_on_terminal) {
            console_put(station, "\n");
            station.question_shown = false;
            station.head_answered_on_web_ms = steady_ms();
        }
        take_question_off_tile(station, question);
        const std::uint64_t id = question.id;
        RequestBatch answers(*station.db, Durability::disk);
        answer_question(station, answers, question, posted.answer, posted.by, wall_clock_ms());
        finish_batch(station, answers);
        // An answer the database refused is kept and sent once it is
        // recorded: taken, but the page must not think the unit has it.
        const bool recorded =
            std::none_of(station.unrecorded.begin(), station.unrecorded.end(),
                         [id](const UnrecordedAnswer& kept) { return kept.question.id == id; });
        settle_web_answer(
            *station.io.board, posted.ticket,
            WebAnswerOutcome{true, "answered " + answer_words(posted.answer) +
                                       (recorded ? ""
                                                 : "; not recorded yet (database writes fail): "
                                                   "the unit gets it once it is")});
    }
    show_question(station);
}

void read_operator(Station& station) {
    char chunk[512];
    ssize_t n = read(station.io.operator_fd, chunk, sizeof chunk);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return;
        log_line(station, std::string("read operator input: ") + std::strerror(errno));
        station.operator_closed = true;
        return;
    }
    if (n == 0) {
        station.operator_closed = true;
        if (!station.questions.empty())
            log_line(station, "operator input closed while a question waits");
        return;
    }
    station.operator_input.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = station.operator_input.find('\n')) != std::string::npos) {
        std::string line = station.operator_input.substr(0, end);
        station.operator_input.erase(0, end + 1);
        take_operator_line(station, line);
    }
}

// Whether every datagram that arrived before due (monotonic ms, now or
// earlier) has been read: a unit's silence until then is known only once what
// it sent meanwhile is not still waiting in the socket (after the station was
// stopped, or behind a full read).
bool heard_everything_until(Station& station, long long due_ms) {
    const long long due_wall_us = (wall_clock_ms() - (steady_ms() - due_ms)) * 1000;
    return station.last_arrival_wall_us >= due_wall_us || !datagram_waiting(*station.socket);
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
            log_line(station,
                     std::string("looking for another station's records: ") + error.what());
        }
        if (shared) {
            log_line(station, "unit " + unit.session.unit +
                                  " talks to another station that records in this database");
            continue;
        }
        ++station.counters.other_station_units;
        const std::string text =
            "unit " + unit.session.unit +
            " was answered here but talks to another station: two stations with their own "
            "pools will hand out the same addresses";
        log_line(station, text);
        alarm_note(station, unit.session.unit, text);
    }
}

void flush_drop_summaries(Station& station, bool final) {
    for (const std::string& line : drop_log_flush(station.drops, steady_ms(), final))
        log_line(station, line);
}

bool runs_limit_met(const Station& station) {
    return station.settings.runs_limit > 0 &&
           station.counters.runs_ended >= static_cast<std::uint64_t>(station.settings.runs_limit);
}

bool is_own_station_address(Station& station, const std::string& address) {
    if (!station.settings.address.empty() && address == station.settings.address)
        return true;
    in_addr parsed{};
    return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && from_own_address(station, parsed);
}

// Takes up the sessions a killed station left: their runs go on, unless their
// unit has been silent longer than the silence limit. Runs that no session
// holds are ended. Another station's sessions in the same database are left
// alone.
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
            change_tile(station, unit.session.unit, [&](UnitTile& tile) {
                tile_run_started(tile, *unit.session.run_id);
                tile.last_message = "carried on from an earlier station";
            });
        }
    }
    ended += abandon_runs_without_session(db, now_text(), "station restarted before the run ended",
                                          station.settings.station_name);
    transaction.commit();
    if (carried_on > 0)
        log_line(station,
                 std::to_string(carried_on) + " run(s) left open by an earlier station carried on");
    if (ended > 0)
        log_line(station, std::to_string(ended) +
                              " run(s) left open by an earlier station ended as INCOMPLETE");
}

// What the station's wait woke up for.
struct Ready {
    bool interrupted = false;  // by a signal: nothing to take
    bool stop = false;
    bool datagrams = false;
    bool operator_input = false;
    bool web_answers = false;
};

// Waits up to a quarter of a second for datagrams, the operator or the stop;
// a socket that failed throws.
Ready wait_for_input(Station& station) {
    const StationIo& io = station.io;
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = pollfd{station.socket->fd, POLLIN, 0};
    int stop_index = -1;
    int operator_index = -1;
    int web_index = -1;
    if (io.stop_fd >= 0) {
        stop_index = static_cast<int>(count);
        fds[count++] = pollfd{io.stop_fd, POLLIN, 0};
    }
    if (io.operator_fd >= 0 && !station.operator_closed) {
        operator_index = static_cast<int>(count);
        fds[count++] = pollfd{io.operator_fd, POLLIN, 0};
    }
    if (io.board != nullptr) {
        web_index = static_cast<int>(count);
        fds[count++] = pollfd{board_wake_fd(*io.board), POLLIN, 0};
    }
    Ready ready;
    if (poll(fds, count, 250) < 0) {
        if (errno == EINTR) {
            ready.interrupted = true;
            return ready;
        }
        throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
    ready.stop = stop_index >= 0 && fds[stop_index].revents != 0;
    if (ready.stop)
        return ready;
    if (fds[0].revents & (POLLERR | POLLNVAL))
        throw std::runtime_error("poll: the station socket failed");
    ready.datagrams = (fds[0].revents & POLLIN) != 0;
    ready.operator_input = operator_index >= 0 && fds[operator_index].revents != 0;
    ready.web_answers = web_index >= 0 && fds[web_index].revents != 0;
    return ready;
}

// The most datagrams one read of the socket takes before the operator and the
// stop have their turn.
constexpr std::size_t kBatchLimit = 128;

// The command a datagram's header names; nothing when it has no header.
std::optional<std::uint16_t> command_of(const Datagram& datagram) {
    if (datagram.size < sizeof(PKT_REQ) || datagram.bytes.size() < sizeof(PKT_REQ))
        return std::nullopt;
    return read_le16(datagram.bytes.data());
}

// Whether a datagram is a request whose effects must reach the disk before
// its reply (questions too: their answers are recorded so).
bool needs_disk(const Datagram& datagram) {
    const std::optional<std::uint16_t> command = command_of(datagram);
    return command && (recorded_on_disk(*command) || *command == CMD_MESSAGE_BOX);
}

bool is_mac_request(const Datagram& datagram) {
    return command_of(datagram) == CMD_GET_MAC_ADDRESS;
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
        log_line(station, std::string("reading the units' sessions again: ") + error.what());
    }
}

// A database server that went away is tried again, at most once per backoff
// step; until it answers, every request fails at once (and stays unanswered).
void reconnect_database(Station& station) {
    Database& db = *station.db;
    if (!connection_lost(db))
        return;
    if (!station.database_lost_since_ms) {
        station.database_lost_since_ms = steady_ms();
        log_line(station, "database connection lost: " + db.location +
                              "; trying again with a growing wait, up to " +
                              std::to_string(kReconnectMaxWait.count() / 1000) + " s");
    }
    try {
        if (!reconnect_if_lost(db, kReconnectMaxWait))
            return;
    } catch (const StationNameTaken& error) {
        // The log gets it from the station's exit; the console here.
        alarm_note(station, "station", error.what());
        flush_console(station);
        throw;
    }
    ++station.counters.reconnects;
    reload_sessions(station);
    const long long lost_ms = steady_ms() - *station.database_lost_since_ms;
    station.database_lost_since_ms.reset();
    log_line(station, "database connection made again after " + std::to_string(lost_ms) + " ms");
    console_write(station, note_line("station",
                                     "database reachable again after " +
                                         std::to_string(lost_ms / 1000) + " s",
                                     station.io.colour));
}

// Reads every datagram waiting (up to the limit), takes their requests into
// one transaction, and answers them once it is committed: one flush of the
// disk for the lot. Questions answered by the script or the fixed answer are
// recorded together in a second one.
void take_datagrams(Station& station) {
    std::vector<Datagram>& read = station.batch_read;
    std::vector<long long>& read_us = station.batch_read_us;
    std::size_t count = 0;
    bool disk = false;
    while (count < kBatchLimit && !runs_limit_met(station)) {
        if (read.size() <= count)
            read.resize(count + 1);
        if (!receive_datagram(*station.socket, read[count]))
            break;
        if (read_us.size() <= count)
            read_us.resize(count + 1);
        read_us[count] = steady_us();
        station.last_arrival_wall_us =
            std::max(station.last_arrival_wall_us, read[count].arrived_wall_us);
        disk = disk || needs_disk(read[count]);
        ++count;
    }
    if (count > 0)
        reconnect_database(station);
    std::size_t next = 0;
    while (next < count) {
        ++station.batch_number;
        RequestBatch batch(*station.db, disk ? Durability::disk : Durability::system);
        RequestBatch answers(*station.db, Durability::disk);
        bool allocation = false;
        for (; next < count; ++next) {
            // The test-only crash after an allocation stops one allocation's
            // reply: one allocation per commit then.
            if (station.settings.crash_after_allocation && is_mac_request(read[next])) {
                if (allocation)
                    break;
                allocation = true;
            }
            take_datagram(station, batch, answers, read[next], read_us[next]);
        }
        finish_batch(station, batch);
        finish_batch(station, answers);
    }
}

// The station's last words: what it took, and the units it could not tell
// about.
void log_stopped(Station& station) {
    int undecided = 0;
    for (const auto& [key, unit] : station.units)
        undecided += unit.discovered_ms && !unit.warned_other_station ? 1 : 0;
    std::string summary = "stopped: " + std::to_string(station.counters.requests) + " requests, " +
                          std::to_string(station.counters.replies) + " replies, " +
                          std::to_string(station.counters.repeats) + " repeats, " +
                          std::to_string(station.counters.dropped) + " dropped";
    for (const auto& [reason, n] : station.counters.dropped_by_reason)
        summary += " (" + reason + ": " + std::to_string(n) + ")";
    if (station.counters.unanswered > 0)
        summary += ", " + std::to_string(station.counters.unanswered) +
                   " unanswered because they could not be recorded";
    if (station.counters.other_station_units > 0)
        summary += ", " + std::to_string(station.counters.other_station_units) +
                   " unit(s) answered here talked to another station";
    log_line(station, summary);
    if (undecided > 0)
        log_line(station, std::to_string(undecided) +
                              " unit(s) discovered this station less than " +
                              std::to_string(station.settings.other_station_wait_s) +
                              " s before it stopped and sent nothing more: whether they talk "
                              "to another station is not known");
}

}  // namespace

StationCounters run_station(const Fd& socket, Database& db, StationSettings settings,
                            const StationIo& io) {
    Station station;
    station.socket = &socket;
    station.own_port = bound_port(socket);
    station.db = &db;
    station.settings = std::move(settings);
    station.io = io;

    limit_answer_wait(db, kDatabaseAnswerLimit);
    restore_sessions(station);
    const std::uint64_t commits_before = db.commits;
    while (!station.stop && !runs_limit_met(station)) {
        const Ready ready = wait_for_input(station);
        if (ready.interrupted)
            continue;
        if (ready.stop)
            break;
        if (ready.datagrams)
            take_datagrams(station);
        if (ready.operator_input)
            read_operator(station);
        if (ready.web_answers)
            take_web_answers(station);
        check_silence(station);
        check_other_stations(station);
        flush_drop_summaries(station, false);
        show_question(station);
        flush_console(station);
    }
    for (auto& [key, unit] : station.units)
        end_run_incomplete(station, unit, "station stopped before the run ended");
    flush_console(station);
    flush_drop_summaries(station, true);
    log_stopped(station);
    station.counters.commits = db.commits - commits_before;
    return station.counters;
}

}  // namespace station
