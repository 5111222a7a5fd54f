#include "server.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <unordered_map>

#include "bar_screen.h"
#include "console.h"
#include "mac_pool.h"
#include "records.h"
#include "replay_cache.h"
#include "report.h"
#include "time_text.h"

namespace station {

namespace {

// What the station keeps about one unit, found by its IPv4 address.
struct Unit {
    std::string name;  // dotted address, the console label
    ReplayCache replays;
    std::optional<std::int64_t> run_id;
    long long last_heard_ms = 0;  // monotonic
    int questions_waiting = 0;
    std::optional<MacAddress> attempted_mac;  // the address the unit said it programs
};

struct Question {
    std::uint32_t unit_key = 0;
    in_addr to{};
    in_addr local{};
    Bytes request;
    PKT_REQ header;
    std::string text;
    long long asked_wall_ms = 0;
    long long asked_steady_ms = 0;
    int repeats = 0;  // the unit asked again while the operator decides
};

struct Station {
    const Fd* socket = nullptr;
    Database* db = nullptr;
    StationSettings settings;
    StationIo io;
    StationCounters counters;
    std::unordered_map<std::uint32_t, Unit> units;
    std::deque<Question> questions;  // the head is the one put to the operator
    bool question_shown = false;
    std::string operator_input;
    bool operator_closed = false;
    bool stop = false;
};

long long steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string now_text() {
    return iso_utc_text(wall_clock_ms());
}

void log_line(Station& station, const std::string& text) {
    std::fprintf(station.io.log, "diaghost: %s\n", text.c_str());
    std::fflush(station.io.log);
}

void console_put(Station& station, const std::string& text) {
    std::fputs(text.c_str(), station.io.console);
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
    console_write(station, note_line(unit.name, text, station.io.colour));
}

// Runs a record update; a database failure is logged and the unit is still
// answered, since the unit cannot do anything about it.
template <typename Action>
void record(Station& station, const char* what, Action action) {
    try {
        action();
    } catch (const std::exception& error) {
        log_line(station, std::string("recording ") + what + ": " + error.what());
    }
}

std::int64_t ensure_run(Station& station, Unit& unit) {
    if (!unit.run_id) {
        record(station, "run start",
               [&] { unit.run_id = begin_run(*station.db, unit.name, std::nullopt, now_text()); });
    }
    return unit.run_id.value_or(0);
}

void print_record(Station& station, std::int64_t run_id) {
    if (!station.settings.print_records)
        return;
    record(station, "run report", [&] {
        RunFilter filter;
        filter.run_id = run_id;
        for (const RunRecord& run : load_runs(*station.db, filter))
            console_write(station, run_details(run));
    });
}

void end_run_incomplete(Station& station, Unit& unit, const std::string& reason) {
    if (!unit.run_id)
        return;
    std::int64_t run_id = *unit.run_id;
    record(station, "run end", [&] { abandon_run(*station.db, run_id, now_text(), reason); });
    note(station, unit, "run " + std::to_string(run_id) + " INCOMPLETE: " + reason);
    unit.run_id.reset();
    ++station.counters.runs_ended;
    print_record(station, run_id);
}

void send_reply(Station& station, Unit& unit, const in_addr& to, const in_addr& local,
                const Bytes& request, const Bytes& reply) {
    replay_note_reply(unit.replays, request, reply);
    std::string error =
        send_datagram(*station.socket, to, station.settings.reply_port, local, reply);
    if (!error.empty()) {
        log_line(station, error);
        return;
    }
    ++station.counters.replies;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A status message: shown, recorded, and read for the MAC address outcome.
void take_message(Station& station, Unit& unit, const Request& request) {
    console_write(station,
                  message_line(unit.name, request.status, request.text, station.io.colour));
    const std::string at = now_text();
    if (request.status == MSG_TITLE) {
        end_run_incomplete(station, unit, "started again before its end marker");
        record(station, "run start",
               [&] { unit.run_id = begin_run(*station.db, unit.name, request.text, at); });
    }
    std::int64_t run_id = ensure_run(station, unit);
    record(station, "message",
           [&] { add_message(*station.db, run_id, at, request.status, request.text); });

    const std::string previously_set = "MAC ADDRESS PREVIOUSLY SET: ";
    const std::string attempting = "ATTEMPTING TO SET MAC ADDRESS: ";
    if (starts_with(request.text, previously_set)) {
        record(station, "MAC address", [&] {
            set_run_mac(*station.db, run_id, request.text.substr(previously_set.size()));
        });
    } else if (starts_with(request.text, attempting)) {
        unit.attempted_mac = parse_mac(request.text.substr(attempting.size()));
        record(station, "MAC address",
               [&] { set_run_mac(*station.db, run_id, request.text.substr(attempting.size())); });
    } else if (request.text == "MAC ADDRESS OK" ||
               request.text == "UNABLE TO PROGRAM MAC ADDRESS") {
        bool programmed = request.text == "MAC ADDRESS OK";
        record(station, "MAC address state", [&] {
            auto address = settle_mac(*station.db, unit.name, programmed, at, unit.attempted_mac);
            unit.attempted_mac.reset();
            if (address) {
                note(station, unit, mac_text(*address) + (programmed ? " programmed" : " failed"));
            }
        });
    }

    if (request.status == MSG_END) {
        std::string verdict = "?";
        record(station, "run end", [&] { verdict = finish_run(*station.db, run_id, at); });
        note(station, unit, "run " + std::to_string(run_id) + " ended: " + verdict);
        unit.run_id.reset();
        ++station.counters.runs_ended;
        print_record(station, run_id);
    }
}

// The echo as sent, unless a test asked for a faulty one.
Bytes echo_reply(EchoFault fault, Bytes payload) {
    if (fault == EchoFault::empty)
        return {};
    if (fault == EchoFault::damage_first && !payload.empty())
        payload[0] = static_cast<std::uint8_t>(payload[0] ^ 0xFF);
    return payload;
}

Bytes mac_reply(Station& station, Unit& unit) {
    std::optional<MacAddress> address;
    try {
        address = allocate_mac(*station.db, unit.name, unit.run_id, now_text());
    } catch (const std::exception& error) {
        log_line(station, std::string("allocating a MAC address: ") + error.what());
    }
    if (station.settings.crash_after_allocation)
        raise(SIGKILL);
    if (!address) {
        note(station, unit, "no MAC address to give (pool empty)");
        return text_payload("");
    }
    std::string text = mac_text(*address);
    note(station, unit, "MAC address offered: " + text);
    if (unit.run_id)
        record(station, "MAC address", [&] { set_run_mac(*station.db, *unit.run_id, text); });
    return text_payload(text);
}

Bytes bars_reply(Station& station, Unit& unit, const Request& request, bool on) {
    BarScreen screen;
    screen.on = on;
    screen.unit = unit.name;
    if (on) {
        bool default_resolution = request.width == 0 && request.height == 0;
        screen.width = default_resolution ? station.settings.default_width : request.width;
        screen.height = default_resolution ? station.settings.default_height : request.height;
        screen.bar_width = station.settings.bar_width;
        note(station, unit,
             "colour bars on at " + std::to_string(screen.width) + "x" +
                 std::to_string(screen.height) + ", bar width " + std::to_string(screen.bar_width));
    } else {
        note(station, unit, "colour bars off");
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
        console_put(station, note_line(unit.name,
                                       std::to_string(station.questions.size() - 1) +
                                           " more question(s) waiting after this one",
                                       station.io.colour));
    }
    console_put(station, question_prompt(unit.name, question.text, station.io.colour));
    station.question_shown = true;
}

void answer_question(Station& station, const Question& question, int answer,
                     const std::string& by) {
    Unit& unit = station.units[question.unit_key];
    long long answered_ms = wall_clock_ms();
    QuestionRecord entry;
    entry.asked_at = iso_utc_text(question.asked_wall_ms);
    entry.answered_at = iso_utc_text(answered_ms);
    entry.text = question.text;
    entry.answer = answer;
    entry.answered_by = by;
    entry.wait_ms = steady_ms() - question.asked_steady_ms;
    std::int64_t run_id = ensure_run(station, unit);
    record(station, "question", [&] { add_question(*station.db, run_id, entry); });
    std::string word = answer == ANSWER_YES ? "yes" : answer == ANSWER_NO ? "no" : "";
    note(station, unit,
         "answer to \"" + question.text + "\": " + (word.empty() ? "" : word + " ") + "(" +
             std::to_string(answer) + ", " + by + ")");
    --unit.questions_waiting;
    unit.last_heard_ms = steady_ms();
    send_reply(station, unit, question.to, question.local, question.request,
               build_reply(question.header, int_payload(answer)));
}

void ask(Station& station, Question question) {
    if (auto answer = take_scripted_answer(station.settings.answer_script)) {
        console_write(station, question_prompt(station.units[question.unit_key].name, question.text,
                                               station.io.colour) +
                                   "\n");
        answer_question(station, question, *answer, "script");
        return;
    }
    if (station.settings.fixed_answer) {
        console_write(station, question_prompt(station.units[question.unit_key].name, question.text,
                                               station.io.colour) +
                                   "\n");
        answer_question(station, question, *station.settings.fixed_answer, "fixed answer");
        return;
    }
    if (station.io.operator_fd < 0 || station.operator_closed) {
        log_line(station,
                 "a question waits for an operator, but there is no operator input "
                 "(give --answer or --answer-script)");
    }
    station.questions.push_back(std::move(question));
    show_question(station);
}

void take_request(Station& station, const Datagram& datagram, const Request& request) {
    const std::uint32_t key = datagram.from.sin_addr.s_addr;
    Unit& unit = station.units[key];
    if (unit.name.empty())
        unit.name = address_text(datagram.from.sin_addr);
    unit.last_heard_ms = steady_ms();
    if (station.counters.first_request_ms < 0)
        station.counters.first_request_ms = unit.last_heard_ms;
    station.counters.last_request_ms = unit.last_heard_ms;

    Bytes cached;
    switch (replay_lookup(unit.replays, datagram.bytes, cached)) {
        case ReplayState::answered:
            ++station.counters.repeats;
            ++station.counters.repeats_by_command[request.header.command];
            log_line(station, "repeat of " + command_name(request.header.command) + " xid " +
                                  std::to_string(request.header.xid) + " from " + unit.name +
                                  ": answered again");
            send_reply(station, unit, datagram.from.sin_addr, datagram.local, datagram.bytes,
                       cached);
            return;
        case ReplayState::pending:
            ++station.counters.repeats;
            ++station.counters.repeats_by_command[request.header.command];
            // The unit asks again every few seconds while it waits: say so once.
            for (Question& question : station.questions) {
                if (question.unit_key == key && question.request == datagram.bytes &&
                    ++question.repeats == 1)
                    log_line(station, "repeat of " + command_name(request.header.command) +
                                          " xid " + std::to_string(request.header.xid) + " from " +
                                          unit.name + ": still waiting for the operator");
            }
            return;
        case ReplayState::unseen:
            break;
    }
    replay_note_request(unit.replays, datagram.bytes);
    ++station.counters.requests;
    ++station.counters.requests_by_command[request.header.command];

    Bytes payload;
    switch (request.header.command) {
        case CMD_DISCOVER_HOST: {
            std::string address;
            if (!station.settings.address.empty()) {
                address = station.settings.address;
            } else {
                in_addr local = datagram.local;
                if (local.s_addr == INADDR_ANY)
                    interface_address(datagram.interface_index, local);
                address = address_text(local);
            }
            note(station, unit, "discovered this station at " + address);
            payload = text_payload(address);
            break;
        }
        case CMD_GET_TIME:
            payload =
                text_payload(date_argument_text(std::time(nullptr), station.settings.local_time));
            break;
        case CMD_ECHO:
            payload = echo_reply(station.settings.test_echo, request.payload);
            break;
        case CMD_GET_MAC_ADDRESS:
            payload = mac_reply(station, unit);
            break;
        case CMD_GET_FLASH_VERSION:
            payload = text_payload(station.settings.firmware_version);
            break;
        case CMD_MESSAGE_BOX: {
            Question question;
            question.unit_key = key;
            question.to = datagram.from.sin_addr;
            question.local = datagram.local;
            question.request = datagram.bytes;
            question.header = request.header;
            question.text = request.text;
            question.asked_wall_ms = wall_clock_ms();
            question.asked_steady_ms = steady_ms();
            ++unit.questions_waiting;
            ask(station, std::move(question));
            return;
        }
        case CMD_POST_MESSAGE:
            take_message(station, unit, request);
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
    send_reply(station, unit, datagram.from.sin_addr, datagram.local, datagram.bytes,
               build_reply(request.header, payload));
}

void take_datagram(Station& station, const Datagram& datagram) {
    ParsedRequest parsed = parse_request(datagram.bytes.data(), datagram.size);
    if (parsed.fault != RequestFault::none) {
        ++station.counters.dropped;
        ++station.counters.dropped_by_reason[fault_name(parsed.fault)];
        log_line(station, "dropped datagram from " + address_text(datagram.from.sin_addr) + ":" +
                              std::to_string(ntohs(datagram.from.sin_port)) + ": " +
                              fault_name(parsed.fault) + " (" + parsed.detail + ")");
        return;
    }
    take_request(station, datagram, parsed.request);
}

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
        console_write(station, "please answer y or n\n");
        show_question(station);
        return;
    }
    Question question = std::move(station.questions.front());
    station.questions.pop_front();
    answer_question(station, question, *answer, "operator");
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

void check_silence(Station& station) {
    if (station.settings.silence_limit_s <= 0)
        return;
    const long long now = steady_ms();
    const long long limit = static_cast<long long>(station.settings.silence_limit_s) * 1000;
    for (auto& [key, unit] : station.units) {
        if (unit.run_id && unit.questions_waiting == 0 && now - unit.last_heard_ms > limit)
            end_run_incomplete(station, unit, "went silent");
    }
}

bool runs_limit_met(const Station& station) {
    return station.settings.runs_limit > 0 &&
           station.counters.runs_ended >= static_cast<std::uint64_t>(station.settings.runs_limit);
}

}  // namespace

StationCounters run_station(const Fd& socket, Database& db, StationSettings settings,
                            const StationIo& io) {
    Station station;
    station.socket = &socket;
    station.db = &db;
    station.settings = std::move(settings);
    station.io = io;

    int left = abandon_open_runs(db, now_text(), "station restarted before the run ended");
    if (left > 0)
        log_line(station, std::to_string(left) +
                              " run(s) left open by an earlier station "
                              "ended as INCOMPLETE");

    while (!station.stop && !runs_limit_met(station)) {
        pollfd fds[3];
        nfds_t count = 0;
        fds[count++] = pollfd{socket.fd, POLLIN, 0};
        int stop_index = -1;
        int operator_index = -1;
        if (io.stop_fd >= 0) {
            stop_index = static_cast<int>(count);
            fds[count++] = pollfd{io.stop_fd, POLLIN, 0};
        }
        if (io.operator_fd >= 0 && !station.operator_closed) {
            operator_index = static_cast<int>(count);
            fds[count++] = pollfd{io.operator_fd, POLLIN, 0};
        }
        int ready = poll(fds, count, 250);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        if (stop_index >= 0 && fds[stop_index].revents != 0)
            break;
        if (fds[0].revents & (POLLERR | POLLNVAL))
            throw std::runtime_error("poll: the station socket failed");
        if (fds[0].revents & POLLIN) {
            // Drain what is waiting, but give the operator and the stop a turn.
            Datagram datagram;
            for (int i = 0; i < 64 && !runs_limit_met(station); ++i) {
                if (!receive_datagram(socket, datagram))
                    break;
                take_datagram(station, datagram);
            }
        }
        if (operator_index >= 0 && fds[operator_index].revents != 0)
            read_operator(station);
        check_silence(station);
        show_question(station);
    }

    for (auto& [key, unit] : station.units)
        end_run_incomplete(station, unit, "station stopped before the run ended");
    std::string summary = "stopped: " + std::to_string(station.counters.requests) + " requests, " +
                          std::to_string(station.counters.replies) + " replies, " +
                          std::to_string(station.counters.repeats) + " repeats, " +
                          std::to_string(station.counters.dropped) + " dropped";
    for (const auto& [reason, n] : station.counters.dropped_by_reason)
        summary += " (" + reason + ": " + std::to_string(n) + ")";
    log_line(station, summary);
    return station.counters;
}

}  // namespace station
