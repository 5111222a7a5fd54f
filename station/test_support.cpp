/*
 * Runs a real station inside the test process and plays the units that talk to it. start_station
 * prepares pipes, files, socket and database in the caller's thread and then starts the thread
 * that serves them; stop_station wakes and joins it, after which counters and error may be read. A
 * unit sends from one socket and takes replies on another. The rest runs programs as child
 * processes, plain or confined, and makes or damages SQLite files for tests.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>

#include "database.h"
#include "mac_pool.h"
#include "posix/process.h"
#include "test_store.h"

namespace station::testing {

namespace {

[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

std::mt19937& random_engine() {
    static std::mt19937 engine(std::random_device{}());
    return engine;
}

sockaddr_in loopback(const std::string& address, std::uint16_t port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    return where;
}

Fd bound_udp(const std::string& address, std::uint16_t port) {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.fd < 0)
        throw_errno("socket");
    sockaddr_in where = loopback(address, port);
    if (bind(fd.fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0)
        throw_errno("bind " + address + ":" + std::to_string(port));
    return fd;
}

}  // namespace

std::string random_loopback_address() {
    static std::mutex lock;
    static std::set<int> taken;
    std::lock_guard<std::mutex> guard(lock);
    std::uniform_int_distribution<int> octet(2, 254);
    for (;;) {
        int n = octet(random_engine());
        if (taken.insert(n).second)
            return "127.0.0." + std::to_string(n);
        // A clash with more than 240 of the 253 numbers taken empties the set, so that the loop
        // does not hunt for the few left; an earlier address can then come again.
        if (taken.size() > 240)
            taken.clear();
    }
}

TestUnit open_unit(const std::string& address, std::uint16_t reply_port) {
    TestUnit unit;
    unit.address = address;
    unit.send_socket = bound_udp(address, 0);
    unit.reply_socket = bound_udp(address, reply_port);
    unit.reply_port = os::bound_port(unit.reply_socket);
    return unit;
}

std::vector<TestUnit> open_units(int count) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<TestUnit> units;
        try {
            units.push_back(open_unit(random_loopback_address(), 0));
            while (static_cast<int>(units.size()) < count)
                units.push_back(open_unit(random_loopback_address(), units[0].reply_port));
            return units;
        } catch (const std::runtime_error&) {
            // Another test holds that address and port: pick again.
        }
    }
    throw std::runtime_error("open_units: no free loopback addresses and port");
}

void send_raw(TestUnit& unit, std::uint16_t port, const Bytes& datagram) {
    sockaddr_in to = loopback(unit.station_address, port);
    if (sendto(unit.send_socket.fd, datagram.data(), datagram.size(), 0,
               reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        throw_errno("sendto");
}

Bytes send_request(TestUnit& unit, std::uint16_t port, std::uint16_t command,
                   const Bytes& payload) {
    // The xid wraps to 0 after 65535. The bytes are returned so that a test can repeat them with
    // send_raw.
    Bytes datagram = wire::make_datagram(command, unit.next_xid++, payload);
    send_raw(unit, port, datagram);
    return datagram;
}

std::optional<Bytes> receive_reply(TestUnit& unit, int wait_ms, std::string* from) {
    pollfd ready{unit.reply_socket.fd, POLLIN, 0};
    if (poll(&ready, 1, wait_ms) <= 0)
        return std::nullopt;
    // Larger than any UDP payload over IPv4, so nothing is cut off. An empty datagram gives empty
    // Bytes, not nothing.
    Bytes buffer(65536);
    sockaddr_in sender{};
    socklen_t sender_size = sizeof sender;
    ssize_t n = recvfrom(unit.reply_socket.fd, buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (n < 0)
        throw_errno("recvfrom");
    buffer.resize(static_cast<std::size_t>(n));
    if (from)
        *from = os::address_text(sender.sin_addr);
    return buffer;
}

bool wait_until(const std::function<bool()>& condition, int wait_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    // The condition is tested before the clock, so it runs at least once, even with wait_ms 0.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool wait_until_caught_up(TestUnit& unit, std::uint16_t port, const Bytes& repeat) {
    for (int round = 0; round < 2; ++round) {
        send_raw(unit, port, repeat);
        if (!receive_reply(unit))
            return false;
    }
    return true;
}

Bytes exchange(TestUnit& unit, std::uint16_t port, std::uint16_t command, const Bytes& payload) {
    send_request(unit, port, command, payload);
    // Only a safety limit, for a station that never answers: on a busy machine
    // one commit to the disk can take seconds.
    constexpr int kReplySafetyLimitMs = 30000;
    auto reply = receive_reply(unit, kReplySafetyLimitMs);
    if (!reply)
        throw std::runtime_error("no reply to " + command_name(command) + " from the station in " +
                                 std::to_string(kReplySafetyLimitMs / 1000) + " s");
    return *reply;
}

Bytes message_payload(std::int32_t status, const std::string& text) {
    Bytes payload = int_payload(status);
    Bytes body = text_payload(text);
    payload.insert(payload.end(), body.begin(), body.end());
    return payload;
}

Bytes reply_payload(const Bytes& reply) {
    if (reply.size() < wire::header_size)
        return {};
    return Bytes(reply.begin() + wire::header_size, reply.end());
}

std::string reply_text(const Bytes& reply) {
    Bytes payload = reply_payload(reply);
    std::string text;
    for (std::uint8_t byte : payload) {
        if (byte == 0)
            break;
        text += static_cast<char>(byte);
    }
    return text;
}

void start_station(InProcessStation& station, StationSettings settings,
                   const std::optional<std::string>& mac_pool) {
    if (station.database_path.empty())
        station.database_path = test_store(station.dir.path, "station");
    station.console_path = station.dir.path + "/console.txt";
    station.log_path = station.dir.path + "/log.txt";
    int stop_pipe[2];
    int operator_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC) != 0 || pipe2(operator_pipe, O_CLOEXEC) != 0)
        throw_errno("pipe2");
    station.stop_read = stop_pipe[0];
    station.stop_write = stop_pipe[1];
    station.operator_read = operator_pipe[0];
    station.operator_write = operator_pipe[1];
    station.console = std::fopen(station.console_path.c_str(), "w");
    station.log = std::fopen(station.log_path.c_str(), "w");
    if (!station.console || !station.log)
        throw_errno("fopen");

    // Bound here and not in the thread, so that the port is known when this returns and a request
    // sent at once waits in the socket's buffer until the station reads it.
    auto socket = std::make_shared<Fd>(open_station_socket(station.bind_address, 0));
    station.port = os::bound_port(*socket);
    auto db = std::make_shared<Database>(open_database(station.database_path));
    // The range goes in before the thread starts, so the first request already finds it; without
    // mac_pool the database keeps what it has.
    if (mac_pool) {
        std::string error;
        auto range = parse_mac_range(*mac_pool, error);
        if (!range)
            throw std::runtime_error("parse_mac_range: " + error);
        PoolChange set = set_pool_range(*db, *range);
        if (set.outcome == PoolChangeOutcome::refused)
            throw std::runtime_error("set_pool_range: " + set.message);
    }
    StationIo io;
    io.stop_fd = station.stop_read;
    io.operator_fd = station.operator_read;
    io.console = station.console;
    io.log = station.log;
    io.board = station.board;
    // The thread writes through this pointer, so the station object must stay in place until
    // stop_station has joined it. The thread's copies of socket and db keep both alive after this
    // function returns.
    InProcessStation* target = &station;
    station.thread = std::thread([target, socket, db, settings, io]() mutable {
        target->thread_id = static_cast<pid_t>(syscall(SYS_gettid));
        // An exception that left the thread would end the whole test process. error and counters
        // have no lock: read them after stop_station.
        try {
            target->counters = run_station(*socket, *db, std::move(settings), io);
        } catch (const std::exception& error) {
            target->error = error.what();
        }
    });
}

bool station_thread_sleeps(const InProcessStation& station) {
    const pid_t id = station.thread_id;
    if (id == 0)
        return false;
    // The file begins with the number of the system call the thread is blocked in. For a running
    // thread it holds the word "running", which does not parse as a number and gives false.
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/syscall");
    long number = -1;
    if (!(file >> number))
        return false;
    return number == SYS_clock_nanosleep
#ifdef SYS_nanosleep
           || number == SYS_nanosleep
#endif
        ;
}

void type_operator_line(InProcessStation& station, const std::string& line) {
    std::string text = line + "\n";
    if (write(station.operator_write, text.data(), text.size()) !=
        static_cast<ssize_t>(text.size()))
        throw_errno("write operator pipe");
}

// The thread must end before anything is closed, since it still uses these descriptors and files.
// Resetting them to -1 and null lets a second call pass without closing anything twice.
void stop_station(InProcessStation& station) {
    if (station.thread.joinable()) {
        char byte = 1;
        if (write(station.stop_write, &byte, 1) != 1)
            throw_errno("write stop pipe");
        station.thread.join();
    }
    for (int* fd : {&station.stop_read, &station.stop_write, &station.operator_read,
                    &station.operator_write}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    for (std::FILE** file : {&station.console, &station.log}) {
        if (*file)
            std::fclose(*file);
        *file = nullptr;
    }
}

std::uint16_t free_udp_port() {
    Fd probe = bound_udp("127.0.0.1", 0);
    return os::bound_port(probe);
}

int run_process(const std::string& program, const std::vector<std::string>& args,
                std::string& output) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    const os::ProcessOutput ran = os::run_process(argv);
    output = ran.out + ran.err;
    return ran.status;
}

}  // namespace station::testing

// The helpers below make damaged and read-only databases and confine children.
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>

namespace station::testing {

void make_database_with_addresses(const std::string& path, int count) {
    Database db = open_database(path);
    // A durable commit per address is the station's way; a test file needs none.
    exec_sql(db, "PRAGMA synchronous=OFF");
    std::string error;
    // The two ends span 0x100000 addresses, 1,048,576, so a larger count throws when the pool runs
    // out.
    auto range = parse_mac_range("02:00:5e:10:00:00-02:00:5e:1f:ff:ff", error);
    if (!range)
        throw std::runtime_error("parse_mac_range: " + error);
    PoolChange set = set_pool_range(db, *range);
    if (set.outcome == PoolChangeOutcome::refused)
        throw std::runtime_error("set_pool_range: " + set.message);
    for (int i = 0; i < count; ++i) {
        if (!allocate_mac(db, "127.0.0.9", std::nullopt, "2026-01-01T00:00:00.000Z",
                          "test-station"))
            throw std::runtime_error("allocate_mac: the pool ran out");
    }
}

// Finds the table's root page through SQLite, closes the database, then changes two bytes of the
// file directly. The inner block matters: an open connection could go on answering from its cached
// pages instead of the damaged one.
void damage_mac_addresses_table(const std::string& path) {
    std::int64_t root = 0;
    std::int64_t page_size = 0;
    {
        Database db = open_database(path, false);
        // Everything into the main file, where the damage goes.
        exec_sql(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        Statement statement =
            prepare(db, "SELECT rootpage FROM sqlite_master WHERE name = 'mac_addresses'");
        if (!step(db, statement))
            throw std::runtime_error("damage_mac_addresses_table: no mac_addresses table");
        root = column_int(statement, 0);
        Statement size = prepare(db, "PRAGMA page_size");
        step(db, size);
        page_size = column_int(size, 0);
    }
    // Pages count from 1, and page 1 begins with the 100-byte file header. With root 5 and
    // 4096-byte pages the b-tree page header lies at 4 * 4096 = 16384.
    const off_t header = static_cast<off_t>((root - 1) * page_size + (root == 1 ? 100 : 0));
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw_errno("open " + path);
    std::uint8_t bytes[5] = {};
    if (pread(fd, bytes, sizeof bytes, header) != static_cast<ssize_t>(sizeof bytes)) {
        close(fd);
        throw_errno("pread " + path);
    }
    const int interior_table_page = 0x05;
    // Byte 0 is the page type and bytes 3 and 4 the cell count, high byte first: 0x01 0x2c is 300.
    // Two cells are the least, as the count of 1 written below must be smaller than the true one.
    const int cells = bytes[3] << 8 | bytes[4];
    if (bytes[0] != interior_table_page || cells < 2) {
        close(fd);
        throw std::runtime_error("damage_mac_addresses_table: root page " + std::to_string(root) +
                                 " is not an interior page with cells; add addresses");
    }
    // Fewer cells than there are: the rows beyond are lost to readers, and
    // their pages are "never used" for quick_check.
    const std::uint8_t wrong_count[2] = {0, 1};
    bool written = pwrite(fd, wrong_count, sizeof wrong_count, header + 3) ==
                   static_cast<ssize_t>(sizeof wrong_count);
    int saved = errno;
    bool synced = written && fsync(fd) == 0;
    close(fd);
    errno = saved;
    if (!synced)
        throw_errno("pwrite " + path);
}

int run_confined_process(const std::string& program, const std::vector<std::string>& args,
                         const Confinement& confinement, std::string& output) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // A plain pointer and a copied uid, so that the child need not build strings after fork. The
    // pointer is into confinement, which outlives the call.
    const char* folder =
        confinement.read_only_folder ? confinement.read_only_folder->c_str() : nullptr;
    const std::optional<uid_t> uid = confinement.uid;
    // Runs in the child between fork and exec: system calls only.
    auto confine = [folder, uid]() {
        auto refuse = [](const char* call) {
            dprintf(2, "confinement: %s: %s\n", call, std::strerror(errno));
            // _exit leaves at once, without running the parent's exit handlers or flushing its
            // copied stdio buffers from the child. read_only_mount_unavailable knows a failed
            // confinement by this 125.
            _exit(125);
        };
        if (folder) {
            if (unshare(CLONE_NEWNS) != 0)
                refuse("unshare CLONE_NEWNS");
            // The new namespace alone is not enough: where / is a shared mount, the bind mount
            // below would spread back to the parent's namespace.
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                refuse("mount MS_PRIVATE /");
            // Binding the folder onto itself makes it a mount of its own, whose flags can change
            // without touching the file system around it. The kernel ignores MS_RDONLY on the bind
            // itself, so read-only takes the second, remounting call.
            if (mount(folder, folder, nullptr, MS_BIND, nullptr) != 0)
                refuse("mount MS_BIND");
            if (mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                refuse("mount MS_REMOUNT MS_RDONLY");
        }
        // Last, because the mounts need root. setuid comes after the groups, as a process that has
        // given up root may no longer change them.
        if (uid) {
            if (setgroups(0, nullptr) != 0)
                refuse("setgroups");
            if (setgid(static_cast<gid_t>(*uid)) != 0)
                refuse("setgid");
            if (setuid(*uid) != 0)
                refuse("setuid");
        }
    };
    const os::ProcessOutput ran = os::run_process(argv, confine);
    output = ran.out + ran.err;
    return ran.status;
}

// Tries the real thing: touch runs as root, which file permissions would not stop, so a refusal as
// a read-only file system shows that the mount works. A failure with another message, such as a
// missing touch, proves nothing and counts as unavailable.
std::optional<std::string> read_only_mount_unavailable() {
    if (geteuid() != 0)
        return std::string("a private mount namespace needs root");
    TempDir probe;
    std::string output;
    int status = run_confined_process("/usr/bin/touch", {probe.path + "/made"},
                                      Confinement{std::nullopt, probe.path}, output);
    if (status == 125)
        return output;
    if (status == 0 || output.find(std::strerror(EROFS)) == std::string::npos)
        return "a read-only bind mount did not refuse a new file: " + output;
    return std::nullopt;
}

std::vector<PoolLine> pool_lines(const std::string& listing) {
    std::vector<PoolLine> lines;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        PoolLine entry;
        // A MAC address as text has 17 characters, six pairs and five colons, the first at index
        // 2. Other lines, and those of fewer than three words, are passed over.
        if (words >> entry.address >> entry.state >> entry.unit && entry.address.size() == 17 &&
            entry.address[2] == ':')
            lines.push_back(entry);
    }
    return lines;
}

}  // namespace station::testing
