#pragma once
// Helpers for the station's tests: temporary folders, simulated units on
// loopback addresses, the station served in-process, diaghost as a process.

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "posix/process.h"
#include "process.h"
#include "server.h"
#include "temp_folder.h"
#include "text_file.h"
#include "udp_socket.h"
#include "wire.h"

namespace station::testing {

// A fresh folder /tmp/diaghost-test-XXXXXX, removed with everything in it when
// it goes (the test kit's folder).
struct TempDir : testkit::TempFolder {
    TempDir() : TempFolder("diaghost-test") {}
};

// A random loopback address 127.0.0.N distinct from the ones already taken
// by this process (N from 2 to 254).
std::string random_loopback_address();

// A unit on a loopback address: sends from an ephemeral port and takes
// replies on reply_port of its own address, as the appliance does.
struct TestUnit {
    std::string address;
    Fd send_socket;
    Fd reply_socket;
    std::uint16_t reply_port = 0;
    std::uint16_t next_xid = 0;
    std::string station_address = "127.0.0.1";  // where requests go
};

// Opens a unit; reply_port 0 picks a free port (read it from the unit after).
TestUnit open_unit(const std::string& address, std::uint16_t reply_port);

// Opens count units on distinct loopback addresses sharing one reply port.
std::vector<TestUnit> open_units(int count);

// Sends a datagram to the station at station_address:port.
void send_raw(TestUnit& unit, std::uint16_t port, const Bytes& datagram);

// Sends a request with the unit's next xid; returns the datagram sent.
Bytes send_request(TestUnit& unit, std::uint16_t port, std::uint16_t command, const Bytes& payload);

// Waits up to a generous safety limit for a reply; nothing if none came.
// from, when given, receives the sender's dotted address.
std::optional<Bytes> receive_reply(TestUnit& unit, int wait_ms = 5000, std::string* from = nullptr);

// Waits (up to wait_ms) until condition holds; returns whether it did.
bool wait_until(const std::function<bool()>& condition, int wait_ms = 10000);

// Waits until the station has done with every datagram it took before: sends
// repeat (the very bytes of a request of unit that the station has answered,
// which it answers again from memory as soon as it takes it, writing
// nothing), and once that is answered sends it again. The first may be taken
// together with the datagrams that came just before it; the second comes
// once the station is answering those, so it is taken only after their batch
// is committed and its replies sent (or left unsent). Whatever the station
// answered before has then reached its unit: a check that a request went
// unanswered can look at once, on any machine. False when a repeat was not
// answered.
bool wait_until_caught_up(TestUnit& unit, std::uint16_t port, const Bytes& repeat);

// One request and its reply (throws std::runtime_error when none came within a
// 30 s safety limit).
Bytes exchange(TestUnit& unit, std::uint16_t port, std::uint16_t command,
               const Bytes& payload = {});

// Payload of a status message.
Bytes message_payload(std::int32_t status, const std::string& text);

// The payload of a reply datagram (after the header).
Bytes reply_payload(const Bytes& reply);

// The text of a text reply (up to its zero byte).
std::string reply_text(const Bytes& reply);

// The station served in-process on 127.0.0.1 (random port) in a thread, with
// the operator's input on a pipe and the console in a file.
struct InProcessStation {
    TempDir dir;
    std::string bind_address = "127.0.0.1";
    std::string database_path;
    std::string console_path;
    std::string log_path;
    std::uint16_t port = 0;
    int stop_write = -1;
    int operator_write = -1;
    int stop_read = -1;
    int operator_read = -1;
    std::FILE* console = nullptr;
    std::FILE* log = nullptr;
    std::thread thread;
    std::atomic<pid_t> thread_id{0};  // the station thread's, once it runs
    StationCounters counters;
    std::string error;
    LiveBoard* board = nullptr;  // the web page's board, when the test gives one
};

// Starts a station with these settings (reply_port must be set by the caller);
// its database is database_path when the caller set one, else in dir.
void start_station(InProcessStation& station, StationSettings settings,
                   const std::optional<std::string>& mac_pool = std::nullopt);

// Whether the station's thread sleeps in a timed wait (SQLite's busy handler
// waiting for a lock), as /proc tells; never while it polls its socket.
bool station_thread_sleeps(const InProcessStation& station);

// Types a line on the operator's input.
void type_operator_line(InProcessStation& station, const std::string& line);

// Stops the station and waits for its thread; counters are valid after.
void stop_station(InProcessStation& station);

// Whole files, the kit's.
using testkit::read_text_file;
using testkit::write_text_file;

// A free UDP port on 127.0.0.1 at the time of asking.
std::uint16_t free_udp_port();

// diaghost run as a child process, standard input on a pipe, output in files:
// the shared background process (posix/process.h), started and waited for by
// start_process and wait_process, watched by the kit's wait_for_stderr.
using os::BackgroundProcess;
using ChildProcess = os::BackgroundProcess;
using os::start_process;
using os::wait_process;
using testkit::wait_for_stderr;

// Runs program with args to its end (standard input at its end); returns its
// exit status and its output (standard output, then standard error).
int run_process(const std::string& program, const std::vector<std::string>& args,
                std::string& output);

// Makes a station database at path holding count addresses offered by the
// station's own allocation, closed cleanly (everything in the main file).
void make_database_with_addresses(const std::string& path, int count);

// Damages the database file at path so that it still opens and reads but
// quick_check finds the damage: writes a wrong (smaller) cell count into the
// root page of the mac_addresses table, which must be an interior page (give
// it a few hundred addresses). Throws std::runtime_error naming what failed.
void damage_mac_addresses_table(const std::string& path);

// How run_confined_process sets a child apart before it runs the program.
struct Confinement {
    std::optional<uid_t> uid;                     // run as this user and group id
    std::optional<std::string> read_only_folder;  // mounted read-only, for the child only
};

// run_process with the child confined so (standard input on /dev/null). A
// confinement that fails ends the child with status 125, saying why.
int run_confined_process(const std::string& program, const std::vector<std::string>& args,
                         const Confinement& confinement, std::string& output);

// Why this process cannot give a child a read-only mount (not root, or no
// private mount namespace here), or nothing when it can.
std::optional<std::string> read_only_mount_unavailable();

// One line of `diaghost pool` for an address given out.
struct PoolLine {
    std::string address;
    std::string state;  // offered, programmed, failed
    std::string unit;
};

// The address lines of a `diaghost pool` listing, in its order.
std::vector<PoolLine> pool_lines(const std::string& listing);

}  // namespace station::testing
