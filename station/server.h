#pragma once
// The station's server: answers every unit on the LAN from one poll loop,
// keeps each unit's state by its address, puts questions to the operator one
// at a time without holding up the other units, and records every run.

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>

#include "answer_script.h"
#include "database.h"
#include "live_board.h"
#include "protocol/codes.h"
#include "service_times.h"
#include "udp_socket.h"
#include "usb_count.h"

namespace station {

struct StationSettings {
    std::string station_name = "station";  // recorded in every run and allocation it writes
    std::string firmware_version = "1.0.0";
    std::string address;  // discovery reply instead of the receiving address, when set
    std::uint16_t reply_port = wire::host_port;
    bool local_time = false;  // time replies in the station's zone instead of UTC
    int usb_count = 2;
    std::optional<UsbId> usb_device;  // count matching devices in sysfs instead
    std::string sysfs_root = "/sys";
    int bar_width = 4;
    int default_width = 1024;  // the monitor's resolution for a 0x0 request
    int default_height = 768;
    std::optional<std::string> screen_file;
    std::optional<int> fixed_answer;  // --answer
    AnswerScript answer_script;
    int silence_limit_s = 300;            // an open run with a silent unit is INCOMPLETE after this
    int other_station_wait_s = 10;        // a discovered unit silent this long talks elsewhere
    int runs_limit = 0;                   // stop once this many runs ended; 0 for never
    bool print_records = true;            // print each run's record on the console as it ends
    bool crash_after_allocation = false;  // test-only: die between allocation and reply
};

struct StationIo {
    int stop_fd = -1;      // readable means stop
    int operator_fd = -1;  // the operator's answers, one per line; -1 for none
    std::FILE* console = stdout;
    std::FILE* log = stderr;
    bool colour = false;
    // The operator's web page: shown every unit's state, and its answers
    // taken as the terminal's are; nullptr for none.
    LiveBoard* board = nullptr;
};

struct StationCounters {
    std::uint64_t requests = 0;    // well-formed requests taken
    std::uint64_t replies = 0;     // replies sent, repeats included
    std::uint64_t repeats = 0;     // retransmissions recognised
    std::uint64_t dropped = 0;     // datagrams dropped: malformed, or from a station
    std::uint64_t unanswered = 0;  // requests left unanswered because they could not be recorded
    std::uint64_t other_station_units = 0;  // units answered here that talk to another station
    std::map<std::string, std::uint64_t> dropped_by_reason;
    std::map<std::uint16_t, std::uint64_t> requests_by_command;  // requests, by command code
    std::map<std::uint16_t, std::uint64_t> repeats_by_command;   // repeats, by command code
    std::uint64_t runs_ended = 0;
    long long first_request_ms = -1;  // monotonic time of the first request (repeats too)
    long long last_request_ms = -1;   // and of the last; -1 before any
    // From a request's datagram read to its reply sent (waiting for the
    // commit included), for the requests answered without the operator.
    ServiceTimes service_time;
    std::uint64_t answered_after_question = 0;  // replies that waited for the operator's answer
    std::uint64_t commits = 0;                  // transactions committed while serving
    // Requests taken again because another station wrote the same row first.
    std::uint64_t write_conflicts = 0;
    std::uint64_t reconnects = 0;  // times the database connection was made again
};

// Serves on socket until stop_fd becomes readable or the runs limit is met,
// then ends every open run as INCOMPLETE. Runs left open by a station that was
// killed are carried on (their units' sessions are in the database). The
// requests read together are taken into one transaction, and each is
// answered only once that is committed. Throws std::runtime_error when the
// socket fails.
StationCounters run_station(const Fd& socket, Database& db, StationSettings settings,
                            const StationIo& io);

}  // namespace station
