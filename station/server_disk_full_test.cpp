// The station's database on a disk that fills up while units are served: what
// cannot be recorded is not answered, the operator sees one standing alarm,
// and once there is room again the units' resends are answered.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "database.h"
#include "mac_pool.h"
#include "records.h"
#include "server.h"
#include "test_support.h"

namespace station {
namespace {

using namespace station::testing;

// Fills the file system holding path until a write fails with ENOSPC.
bool fill_disk(const std::string& path) {
    // Truncates whatever stands at that path. When the file cannot be made, false is returned, and
    // the caller's ASSERT_TRUE ends the test there, since without a full disk the rest would prove
    // nothing.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Blocks of 64 KiB fill the test's 2 MiB disk in at most 32 writes; the one-byte writes
    // further down then take what a whole block no longer fits into.
    std::vector<char> block(std::size_t{64} * 1024, 'x');
    bool full = false;
    while (true) {
        ssize_t written = write(fd, block.data(), block.size());
        if (written < 0) {
            // Only ENOSPC counts as a full disk. Any other write error ends the loop as well, but
            // the result stays false.
            full = errno == ENOSPC;
            break;
        }
    }
    // The last partial page too.
    while (write(fd, block.data(), 1) == 1) {
    }
    // Closing keeps the file, and so the space it takes; the disk stays full until the test
    // unlinks it.
    close(fd);
    return full;
}

TEST(FullDisk, WhatCannotBeRecordedIsNotAnsweredUntilThereIsRoomAgain) {
    if (geteuid() != 0)
        GTEST_SKIP() << "a small disk of its own (a tmpfs in a private mount namespace) needs root";
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    // A new mount namespace can still share mount events with the one it was copied from. Making
    // the whole tree private keeps the tmpfs below from appearing on the host.
    ASSERT_EQ(mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);

    InProcessStation station;
    const std::string disk = station.dir.path + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
    station.database_path = disk + "/station.db";
    std::vector<TestUnit> units = open_units(2);
    TestUnit& unit = units[0];
    StationSettings settings;
    settings.reply_port = unit.reply_port;
    // The pool has ten addresses, so an empty answer to the one MAC request made here could not
    // come from a pool that had run out.
    start_station(station, settings, "02:00:00:00:a0:00-02:00:00:00:a0:09");

    ASSERT_EQ(reply_text(exchange(unit, station.port, wire::discover_host)), "127.0.0.1");
    exchange(unit, station.port, wire::post_message,
             message_payload(wire::message_title, "Kavrel Automated Testing and Initialization"));
    // Another unit's banner, answered before the disk fills: its repeats show
    // when the station has done with what came before them.
    const Bytes other_banner = send_request(units[1], station.port, wire::post_message,
                                            message_payload(wire::message_title, "Another unit"));
    ASSERT_TRUE(receive_reply(units[1]));
    ASSERT_TRUE(fill_disk(disk + "/filler")) << "the disk did not fill up";

    Bytes message = send_request(unit, station.port, wire::post_message,
                                 message_payload(wire::message_info, "Version 1.1"));
    ASSERT_TRUE(wait_until_caught_up(units[1], station.port, other_banner));
    // The zero timeout looks only at what has already arrived. It proves something only because
    // the station has caught up with the other unit's repeat, sent after this message.
    EXPECT_FALSE(receive_reply(unit, 0)) << "a message that was not recorded was answered";
    Bytes mac_request = send_request(unit, station.port, wire::get_mac_address, {});
    ASSERT_TRUE(wait_until_caught_up(units[1], station.port, other_banner));
    EXPECT_FALSE(receive_reply(unit, 0))
        << "an allocation that could not be committed was answered";
    ASSERT_TRUE(wait_until([&] {
        return read_text_file(station.console_path).find("DATABASE WRITES FAIL") !=
               std::string::npos;
    })) << read_text_file(station.console_path);

    // No descriptor holds the filler open any more, so unlinking it frees its space at once.
    ASSERT_EQ(unlink((disk + "/filler").c_str()), 0);
    // The unit sends again what went unanswered.
    send_raw(unit, station.port, message);
    auto answered = receive_reply(unit);
    ASSERT_TRUE(answered) << read_text_file(station.log_path);
    EXPECT_EQ(reply_payload(*answered), int_payload(0));
    // The same bytes as the request that failed. The first address of the pool must come back: the
    // allocation that was not committed may not have used it up.
    send_raw(unit, station.port, mac_request);
    auto offered = receive_reply(unit);
    ASSERT_TRUE(offered);
    EXPECT_EQ(reply_text(*offered), "02:00:00:00:A0:00") << "the pool was taken for empty";
    stop_station(station);

    std::string console = read_text_file(station.console_path);
    std::size_t alarm = console.find("DATABASE WRITES FAIL");
    EXPECT_EQ(console.find("DATABASE WRITES FAIL", alarm + 1), std::string::npos)
        << "the alarm stands once, not once per request:\n"
        << console;
    EXPECT_NE(console.find("database writes succeed again"), std::string::npos) << console;
    EXPECT_EQ(console.find("pool empty"), std::string::npos) << console;
    // The message and the MAC request are the two sure ones; the bound leaves room for more.
    EXPECT_GE(station.counters.unanswered, 2u);
    Database db = open_database(station.database_path);
    auto runs = load_runs(db, {});
    ASSERT_EQ(runs.size(), 2u);
    // The banner and the version message. The message was sent twice but may be recorded only
    // once, from the resend.
    ASSERT_EQ(runs[0].messages.size(), 2u);
    EXPECT_EQ(runs[0].messages[1].text, "Version 1.1");
    EXPECT_NE(runs[0].verdict, std::string("PASS"));
    // Drops this connection to the database file before its disk is unmounted. MNT_DETACH detaches
    // the mount at once even if something on it is still in use.
    db = Database();
    umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace station
