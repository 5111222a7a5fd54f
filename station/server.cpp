// The station's loop and its request path, in the order they run: wait,
// read the datagrams waiting, take each request, record it, reply once the
// batch is committed. The other rooms of serve/ hold the questions, the run
// messages, the runs' life and what the operator sees.

#include "server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "records.h"
#include "replay_cache.h"
#include "request_batch.h"
#include "serve/operator_view.h"
#include "serve/questions.h"
#include "serve/request_path.h"
#include "serve/run_messages.h"
#include "serve/runs_life.h"
#include "serve/state.h"
#include "time_text.h"
#include "unit_session.h"
#include "usb_count.h"

namespace station {

namespace {

// A statement or commit of the station's own is small: a server that takes
// longer than this is hung, and the station says so (above the server's lock
// timeout of 5 s, which answers a wait for another station's lock).
constexpr std::chrono::milliseconds kDatabaseAnswerLimit{8000};

// The most datagrams one read of the socket takes before the operator and the
// stop have their turn.
constexpr std::size_t kBatchLimit = 128;

// Tries of a request that meets other stations' writes, before it is left
// unanswered (its unit sends it again).
constexpr int kConflictAttempts = 8;

// What the station's wait woke up for.
struct Ready {
    bool interrupted = false;  // by a signal: nothing to take
    bool stop = false;
    bool datagrams = false;
    bool operator_input = false;
    bool web_answers = false;
};

// A request taken into a batch, waiting for its commit.
struct TakenRequest {
    os::Datagram datagram;
    Request request;
    long long read_us = 0;
    long long received_wall_ms = 0;
    RequestReply reply;
};

// The loop's steps, in the order they run.

// Waits up to a quarter of a second for datagrams, the operator or the stop;
// a socket that failed throws.
Ready wait_for_input(Station& station);
// Reads every datagram waiting (up to the limit), takes their requests into
// one transaction, and answers them once it is committed: one flush of the
// disk for the lot. Questions answered by the script or the fixed answer are
// recorded together in a second one.
void take_datagrams(Station& station);
// Drops what is not a unit's well-formed request, takes the rest into batch.
void take_datagram(Station& station, RequestBatch& batch, RequestBatch& answers,
                   const os::Datagram& datagram, long long read_us);
// Takes a request into batch; questions it puts are answered into answers.
void take_request(Station& station, RequestBatch& batch, RequestBatch& answers,
                  const os::Datagram& datagram, const Request& request, long long read_us);
// A resend of a request already taken is answered again as before or, while
// its answer waits for the operator (or the database), noted as the unit
// still waiting. Returns whether the request was a resend.
bool take_repeat(Station& station, RequestBatch& batch, Unit& unit, const os::Datagram& datagram,
                 const Request& request);
// Takes the request into the unit's session and its run, and works out the
// reply, in a savepoint of the batch's transaction. When the database
// refuses, the unit's session is left as before, and there is no reply: the
// request stays unanswered.
std::optional<RequestReply> record_request(Station& station, RequestBatch& batch, Unit& unit,
                                           const SessionRow& before, const os::Datagram& datagram,
                                           const Request& request, bool fresh_session);
// Notes the request in the unit's session (begun afresh when the unit starts
// over) and its run, and decides its reply and what it shows once committed;
// in the request's transaction.
RequestReply decide_request(Station& station, Unit& unit, const os::Datagram& datagram,
                            const Request& request, bool fresh_session);
// The reply to one kind of request, in the request's transaction.
RequestReply reply_to(Station& station, Unit& unit, const os::Datagram& datagram,
                      const Request& request, std::int64_t xid);
// What a request does once its batch is committed: shows its effects, puts
// its question or sends its reply.
void release_request(Station& station, RequestBatch& answers, const TakenRequest& taken);
// The station's last words: what it took, and the units it could not tell
// about.
void log_stopped(Station& station);

}  // namespace

StationCounters run_station(const Fd& socket, Database& db, StationSettings settings,
                            const StationIo& io) {
    Station station;
    station.socket = &socket;
    station.own_port = os::bound_port(socket);
    station.db = &db;
    station.settings = std::move(settings);
    station.io = io;

    limit_answer_wait(db, kDatabaseAnswerLimit);
    sessions_restored(station);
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
        for (const std::string& line : drop_log_flush(station.drops, steady_ms(), false))
            log_line(station.io, line);
        show_question(station);
        flush_console(station.io);
    }
    for (auto& [key, unit] : station.units)
        end_run_incomplete(station, unit, "station stopped before the run ended");
    flush_console(station.io);
    for (const std::string& line : drop_log_flush(station.drops, steady_ms(), true))
        log_line(station.io, line);
    log_stopped(station);
    station.counters.commits = db.commits - commits_before;
    return station.counters;
}

namespace {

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

// The command a datagram's header names; nothing when it has no header.
std::optional<std::uint16_t> command_of(const os::Datagram& datagram) {
    if (datagram.size < sizeof(wire::Header) || datagram.bytes.size() < sizeof(wire::Header))
        return std::nullopt;
    return wire::get_uint16_le(datagram.bytes.data());
}

// Whether a datagram is a request whose effects must reach the disk before
// its reply (wire.h, answered_once).
bool needs_disk(const os::Datagram& datagram) {
    const std::optional<std::uint16_t> command = command_of(datagram);
    return command && answered_once(*command);
}

void take_datagrams(Station& station) {
    std::vector<os::Datagram>& read = station.batch_read;
    std::vector<long long>& read_us = station.batch_read_us;
    std::size_t count = 0;
    bool disk = false;
    while (count < kBatchLimit && !runs_limit_met(station)) {
        if (read.size() <= count)
            read.resize(count + 1);
        if (!os::receive_datagram(*station.socket, read[count]))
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
    if (count > 0 && !sessions_restored(station)) {
        // Their resends come again once the station knows its units.
        station.counters.unanswered += count;
        return;
    }
    std::size_t next = 0;
    while (next < count) {
        ++station.batch_number;
        RequestBatch batch(*station.db, disk ? Durability::disk : Durability::system);
        RequestBatch answers(*station.db, Durability::disk);
        bool allocation = false;
        for (; next < count; ++next) {
            // The test-only crash after an allocation stops one allocation's
            // reply: one allocation per commit then.
            if (station.settings.crash_after_allocation &&
                command_of(read[next]) == wire::get_mac_address) {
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

void log_drop(Station& station, const std::string& reason, const std::string& line) {
    ++station.counters.dropped;
    ++station.counters.dropped_by_reason[reason];
    std::string shown = drop_log_note(station.drops, reason, line, steady_ms());
    if (!shown.empty())
        log_line(station.io, shown + " (further drops of this kind are summed up every " +
                                 std::to_string(station.drops.interval_ms / 1000) + " s)");
}

void take_datagram(Station& station, RequestBatch& batch, RequestBatch& answers,
                   const os::Datagram& datagram, long long read_us) {
    const std::string source = os::address_text(datagram.from.sin_addr) + ":" +
                               std::to_string(ntohs(datagram.from.sin_port));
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

// The unit that sent the datagram, noted as heard now.
Unit& heard_unit(Station& station, const os::Datagram& datagram) {
    Unit& unit = station.units[datagram.from.sin_addr.s_addr];
    if (unit.session.unit.empty())
        unit.session.unit = os::address_text(datagram.from.sin_addr);
    unit.last_heard_ms = steady_ms();
    if (station.counters.first_request_ms < 0)
        station.counters.first_request_ms = unit.last_heard_ms;
    station.counters.last_request_ms = unit.last_heard_ms;
    return unit;
}

void take_request(Station& station, RequestBatch& batch, RequestBatch& answers,
                  const os::Datagram& datagram, const Request& request, long long read_us) {
    Unit& unit = heard_unit(station, datagram);
    const long long received_wall_ms = wall_clock_ms();
    const std::uint16_t command = request.header.command;
    const bool discovery = command == wire::discover_host;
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
    TakenRequest taken{datagram, request, read_us, received_wall_ms, std::move(*reply)};
    batch.add([&station, &answers,
               taken = std::move(taken)] { release_request(station, answers, taken); },
              [&station, key, before = std::move(before)] {
                  station.units[key].session = before;
                  ++station.counters.unanswered;
              });
}

bool take_repeat(Station& station, RequestBatch& batch, Unit& unit, const os::Datagram& datagram,
                 const Request& request) {
    const std::uint32_t key = datagram.from.sin_addr.s_addr;
    const std::uint16_t command = request.header.command;
    Bytes cached;
    switch (replay_lookup(unit.session.replays, datagram.bytes, cached)) {
        case ReplayState::answered:
            ++station.counters.repeats;
            ++station.counters.repeats_by_command[command];
            log_line(station.io, "repeat of " + command_name(command) + " xid " +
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
                    log_line(station.io, "repeat of " + command_name(command) + " xid " +
                                             std::to_string(request.header.xid) + " from " +
                                             unit.session.unit +
                                             ": still waiting for the operator");
            }
            return true;
        case ReplayState::unseen:
            break;
    }
    return false;
}

// The station's address as the unit reached it.
in_addr station_address_for(const os::Datagram& datagram) {
    in_addr local = datagram.local;
    if (local.s_addr == INADDR_ANY)
        os::interface_address(datagram.interface_index, local);
    return local;
}

// A request the database refused: its unit's session is as before, and the
// batch is undone when the refusal took the batch's transaction with it.
void request_refused(Station& station, RequestBatch& batch, Unit& unit, const SessionRow& before,
                     std::uint16_t command, const std::string& error) {
    unit.session = before;
    ++station.counters.unanswered;
    writes_failed(station, command_name(command) + " from " + unit.session.unit, error);
    // SQLite may have rolled back the whole transaction: then the batch's
    // earlier requests are undone too.
    if (!batch.open())
        batch.undo();
}

std::optional<RequestReply> record_request(Station& station, RequestBatch& batch, Unit& unit,
                                           const SessionRow& before, const os::Datagram& datagram,
                                           const Request& request, bool fresh_session) {
    const std::uint16_t command = request.header.command;
    // Another station that wrote the same row first (an address both took as
    // the lowest free one): the request is taken again from the start and sees
    // what the other committed.
    for (int attempt = 1;; ++attempt)
        try {
            batch.begin();
            Transaction transaction(*station.db);
            RequestReply reply = decide_request(station, unit, datagram, request, fresh_session);
            save_session(*station.db, session_of(station, unit));
            transaction.commit();
            return reply;
        } catch (const WriteConflict& conflict) {
            ++station.counters.write_conflicts;
            if (attempt < kConflictAttempts) {
                unit.session = before;
                // A conflict in the batch's first request may take the whole
                // transaction with it; the request is then taken in a new one.
                if (!batch.open())
                    batch.undo();
                continue;
            }
            request_refused(
                station, batch, unit, before, command,
                std::string(conflict.what()) + " (" + std::to_string(attempt) + " tries)");
            return std::nullopt;
        } catch (const std::exception& error) {
            request_refused(station, batch, unit, before, command, error.what());
            return std::nullopt;
        }
}

RequestReply decide_request(Station& station, Unit& unit, const os::Datagram& datagram,
                            const Request& request, bool fresh_session) {
    const std::uint16_t command = request.header.command;
    const bool discovery = command == wire::discover_host;
    Effects effects;
    if (fresh_session || (discovery && request.header.xid == 0) ||
        unit.session.xids.ranges.empty()) {
        if (fresh_session)
            effects = abandon_unit_run(station, unit, "started again before its end marker");
        unit.session.xids = {};
        unit.session.commands_seen = 0;
        unit.session.replays = {};
    }
    unit.session.station_address = os::address_text(station_address_for(datagram));
    unit.session.station = station.settings.station_name;
    const std::int64_t xid = xid_note(unit.session.xids, request.header.xid);
    unit.session.commands_seen |= 1U << command;
    if (!discovery)
        append_effects(effects, open_run(station, unit, request, xid));
    RequestReply reply = reply_to(station, unit, datagram, request, xid);
    append_effects(effects, std::move(reply.effects));
    reply.effects = std::move(effects);
    replay_note_request(unit.session.replays, datagram.bytes);
    if (!reply.question)
        replay_note_reply(unit.session.replays, datagram.bytes,
                          build_reply(request.header, reply.payload));
    return reply;
}

RequestReply reply_to(Station& station, Unit& unit, const os::Datagram& datagram,
                      const Request& request, std::int64_t xid) {
    RequestReply reply;
    switch (request.header.command) {
        case wire::discover_host: {
            std::string address = station.settings.address.empty()
                                      ? os::address_text(station_address_for(datagram))
                                      : station.settings.address;
            effect_note(reply.effects, station.io, unit, "discovered this station at " + address);
            reply.payload = text_payload(address);
            break;
        }
        case wire::get_time:
            reply.payload =
                text_payload(date_argument_text(std::time(nullptr), station.settings.local_time));
            break;
        case wire::echo:
            reply.payload = request.payload;
            break;
        case wire::get_mac_address:
            reply = mac_reply(station, unit);
            break;
        case wire::get_flash_version:
            reply.payload = text_payload(station.settings.firmware_version);
            break;
        case wire::message_box:
            // Recorded as asked now, so that the run's record holds it even
            // if the run ends before an answer comes.
            reply.question = true;
            reply.run_id = *unit.session.run_id;
            ask_question(*station.db, reply.run_id, xid, now_text(), request.text);
            break;
        case wire::post_message:
            reply = take_message(station, unit, request, xid);
            break;
        case wire::get_usb_count:
            reply.payload = int_payload(
                station.settings.usb_device
                    ? count_usb_devices(station.settings.sysfs_root, *station.settings.usb_device)
                    : station.settings.usb_count);
            break;
        case wire::activate_video_bars:
            reply = bars_reply(station, unit, request, true);
            break;
        case wire::deactivate_video_bars:
            reply = bars_reply(station, unit, request, false);
            break;
    }
    reply.xid = xid;
    return reply;
}

void release_request(Station& station, RequestBatch& answers, const TakenRequest& taken) {
    const std::uint16_t command = taken.request.header.command;
    Unit& unit = station.units[taken.datagram.from.sin_addr.s_addr];
    writes_succeeded(station);
    ++station.counters.requests;
    ++station.counters.requests_by_command[command];
    if (command == wire::discover_host && taken.request.header.xid == 0)
        watch_discovered_unit(station, unit, taken.datagram.arrived_wall_us,
                              taken.received_wall_ms);
    show_effects(station, taken.reply.effects);
    if (command == wire::get_mac_address && station.settings.crash_after_allocation) {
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
    log_line(station.io, summary);
    if (undecided > 0)
        log_line(station.io, std::to_string(undecided) +
                                 " unit(s) discovered this station less than " +
                                 std::to_string(station.settings.other_station_wait_s) +
                                 " s before it stopped and sent nothing more: whether they talk "
                                 "to another station is not known");
}

}  // namespace

// The reply's end of the path, lent to the questions too.

void send_reply(Station& station, const in_addr& to, const in_addr& local, const Bytes& reply,
                long long read_us) {
    if (station.holding_replies) {
        station.held_replies.push_back({to, local, reply, read_us});
        return;
    }
    try {
        os::send_datagram(*station.socket, to, station.settings.reply_port, local, reply);
    } catch (const std::runtime_error& error) {
        log_line(station.io, error.what());
        return;
    }
    ++station.counters.replies;
    if (read_us >= 0)
        add_service_time(station.counters.service_time, steady_us() - read_us);
}

void send_held_replies(Station& station) {
    station.holding_replies = false;
    flush_console(station.io);
    std::vector<Station::HeldReply> held;
    held.swap(station.held_replies);
    for (const Station::HeldReply& reply : held)
        send_reply(station, reply.to, reply.local, reply.bytes, reply.read_us);
}

void finish_batch(Station& station, RequestBatch& batch) {
    try {
        batch.commit();
    } catch (const std::exception& error) {
        batch.undo();
        writes_failed(station, "a batch of requests", error.what());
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

}  // namespace station
