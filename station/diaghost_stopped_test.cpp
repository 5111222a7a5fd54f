// diaghost stopped (SIGSTOP) for longer than its units wait, and let go on:
// what waited in its socket meanwhile is read before any unit is judged
// silent, and a discovery it answers too late to be heard is no sign of
// another station.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "protocol/unit_waits.h"
#include "test_store.h"
#include "test_support.h"
#include "testkit_programs.h"

namespace station {
namespace {

using namespace station::testing;
using Clock = std::chrono::steady_clock;

const std::string kDiaghost = programs::diaghost;
const std::string kWarning = "was answered here but talks to another station";
const std::string kTakenBack = "talks to this station after all";
// The station takes at most this many datagrams from its socket in one read.
constexpr int kOneRead = 128;
constexpr int kFillerRequests = kOneRead + 22;

long long ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The state letter of a process, from /proc (R, S, T, ...); '?' when unread.
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    return end == std::string::npos || end + 2 >= text.size() ? '?' : text[end + 2];
}

struct StoppedStation : ::testing::Test {
    TempDir dir;
    std::string db = testing::test_store(dir.path, "station");
    std::vector<TestUnit> units = open_units(5);
    std::uint16_t port = 0;
    ChildProcess child;
    std::string station_name = "stopped-" + dir.path.substr(dir.path.rfind('/') + 1);

    void SetUp() override {
        port = free_udp_port();
        child =
            start_process(kDiaghost,
                          {"--bind", "127.0.0.1", "--port", std::to_string(port), "--reply-port",
                           std::to_string(units[0].reply_port), "--db", db, "--colour", "never",
                           "--mac-pool", "02:00:00:00:91:00-02:00:00:00:91:09", "--station",
                           station_name, "--other-station-wait", "1", "--silence-limit", "1"},
                          dir.path);
        ASSERT_TRUE(wait_for_stderr(child, "listening on")) << read_text_file(child.stderr_path);
    }

    void TearDown() override {
        if (child.pid > 0) {
            kill(child.pid, SIGCONT);
            kill(child.pid, SIGKILL);
            wait_process(child);
        }
    }

    void stop() {
        ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
        ASSERT_TRUE(wait_until([&] { return process_state(child.pid) == 'T'; }))
            << "the station never showed as stopped";
    }

    void go_on() { ASSERT_EQ(kill(child.pid, SIGCONT), 0); }

    std::string view() {
        return read_text_file(child.stdout_path) + read_text_file(child.stderr_path);
    }

    bool warned(const TestUnit& unit) {
        return view().find("unit " + unit.address + " " + kWarning) != std::string::npos;
    }

    // A discovery answered in time, so that the station watches the unit.
    void discover_in_time(TestUnit& unit) {
        const auto sent = Clock::now();
        ASSERT_EQ(reply_text(exchange(unit, port, wire::discover_host)), "127.0.0.1");
        const long long answered_ms = ms_since(sent);
        ASSERT_LT(answered_ms, wire::reply_wait_ms)
            << "premise not met: " << unit.address << "'s discovery was answered after "
            << answered_ms << " ms, past the unit's wait";
    }

    // Requests of filler, each its own, that wait in the socket ahead of
    // what comes after them.
    void send_filler(TestUnit& filler) {
        for (int i = 0; i < kFillerRequests; ++i)
            send_request(filler, port, wire::echo, Bytes{static_cast<std::uint8_t>(i)});
    }
    // The filler's replies waiting for it now. Called once a request sent
    // after the filler was answered: the station answers in the order it
    // reads, so every filler reply it gave is already in the socket.
    int filler_replies(TestUnit& filler) {
        int replies = 0;
        while (replies < kFillerRequests && receive_reply(filler, 0))
            ++replies;
        return replies;
    }

    nlohmann::json runs_of(const std::string& unit) {
        std::string output;
        EXPECT_EQ(run_process(kDiaghost, {"report", "--db", db, "--json", "-"}, output), 0)
            << output;
        nlohmann::json runs = nlohmann::json::array();
        for (const auto& run : nlohmann::json::parse(output))
            if (run["unit"] == unit)
                runs.push_back(run);
        return runs;
    }

    void end_station() {
        go_on();
        kill(child.pid, SIGTERM);
        wait_process(child);
        child.pid = -1;
    }
};

TEST_F(StoppedStation, ADiscoveryAnsweredPastTheUnitsWaitIsNoSignOfAnotherStation) {
    TestUnit& gave_up = units[0];  // its discovery waits out the stop; it gives up
    TestUnit& silent = units[1];   // discovered in time, then talks elsewhere
    stop();
    send_request(gave_up, port, wire::discover_host, {});
    // Stopped for longer than the unit waits for its answer, by construction.
    std::this_thread::sleep_for(std::chrono::milliseconds(wire::reply_wait_ms + 300));
    go_on();
    ASSERT_TRUE(receive_reply(gave_up)) << "the late discovery was not answered at all";
    discover_in_time(silent);
    // The silent unit's alarm comes once its watch is over; the unit that
    // gave up would have been judged in the same look, its answer went first.
    ASSERT_TRUE(wait_until([&] { return warned(silent); })) << view();
    end_station();
    const std::string text = view();
    EXPECT_EQ(text.find("unit " + gave_up.address + " " + kWarning), std::string::npos) << text;
    EXPECT_NE(text.find("unit " + gave_up.address + ": its discovery was answered "),
              std::string::npos)
        << "the log does not say the answer came too late:\n"
        << text;
}

// A watched unit's request, and a running unit's message, that waited in the
// socket behind more than one read's worth while the station was stopped:
// read before either unit is judged, whatever the waits say.
TEST_F(StoppedStation, WhatWaitedInTheSocketIsReadBeforeAUnitIsJudgedSilent) {
    TestUnit& watched = units[0];  // discovered; its next request waits in the socket
    TestUnit& filler = units[1];
    TestUnit& running = units[4];  // in a run; its next message waits in the socket
    // The controls, judged in the same looks: discovered and running, then
    // quiet; discovered, then talking elsewhere.
    TestUnit& quiet = units[2];
    TestUnit& elsewhere = units[3];
    discover_in_time(quiet);
    exchange(quiet, port, wire::post_message, message_payload(wire::message_title, "banner"));
    const auto started = Clock::now();
    discover_in_time(running);
    exchange(running, port, wire::post_message, message_payload(wire::message_title, "banner"));
    discover_in_time(watched);
    discover_in_time(elsewhere);
    stop();
    send_filler(filler);
    send_request(watched, port, wire::post_message, message_payload(wire::message_title, "banner"));
    send_request(running, port, wire::post_message,
                 message_payload(wire::message_info, "LED TEST OK"));
    const long long spoke_ms = ms_since(started);
    ASSERT_LT(spoke_ms, 1000) << "premise not met: the watched units spoke again " << spoke_ms
                              << " ms after they were heard, past the station's 1 s waits";
    // Let go only once both waits are over.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    go_on();
    ASSERT_TRUE(receive_reply(watched)) << "the watched unit's banner was never answered";
    ASSERT_TRUE(receive_reply(running)) << "the running unit's message was never answered";
    const int replies = filler_replies(filler);
    ASSERT_GT(replies, kOneRead) << "premise not met: only " << replies << " of " << kFillerRequests
                                 << " filler requests were kept by the socket, not more than "
                                    "one read's worth";
    ASSERT_TRUE(wait_until([&] { return warned(elsewhere); })) << view();
    ASSERT_TRUE(wait_until([&] {
        const nlohmann::json runs = runs_of(quiet.address);
        return runs.size() == 1 && runs[0]["end_reason"] == "went silent";
    })) << runs_of(quiet.address).dump(2);
    end_station();
    const std::string text = view();
    EXPECT_EQ(text.find("unit " + watched.address + " " + kWarning), std::string::npos) << text;
    EXPECT_EQ(text.find(kTakenBack), std::string::npos) << text;
    // Ended as silent before its message was read, the run would be followed
    // by a second one that the message opened.
    const nlohmann::json running_runs = runs_of(running.address);
    EXPECT_EQ(running_runs.size(), 1u) << running_runs.dump(2);
}

}  // namespace
}  // namespace station
