// The station served in-process on loopback, driven by simulated units.

#include "server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>

#include "database.h"
#include "mac_pool.h"
#include "records.h"
#include "test_support.h"
#include "time_text.h"
#include "unit_session.h"

namespace station {
namespace {

using namespace station::testing;

// Runs the station on a thread of the test's own process, with its console, log and database in
// files the test can read meanwhile. Tests that check counters or the final log call stop_station
// first; TearDown then calls it once more, so a second call has to be harmless.
struct StationFixture : ::testing::Test {
    InProcessStation station;
    std::vector<TestUnit> units;

    // The units are opened first because the station must send its replies to the port they listen
    // on, which is known only then; units[0] supplies it, so unit_count must be at least 1.
    // Anything set on the station itself, such as bind_address, has to be set before this call.
    // Without a pool the station has no MAC addresses to give.
    void start(StationSettings settings, int unit_count = 1,
               const std::optional<std::string>& pool = std::nullopt) {
        units = open_units(unit_count);
        settings.reply_port = units[0].reply_port;
        start_station(station, std::move(settings), pool);
    }

    void TearDown() override { stop_station(station); }

    Bytes ask(TestUnit& unit, std::uint16_t command, const Bytes& payload = {}) {
        return exchange(unit, station.port, command, payload);
    }

    // Opens a connection of its own on each call, so it can be used while the station is serving
    // and sees only what the station has committed by then.
    std::vector<RunRecord> records() {
        Database db = open_database(station.database_path);
        return load_runs(db, {});
    }

    std::string console() { return read_text_file(station.console_path); }
};

// Builds the payload of a video bars request: the width, then the height, one directly behind the
// other. two_ints(0, 0) asks for the station's default resolution.
Bytes two_ints(std::int32_t a, std::int32_t b) {
    Bytes out = int_payload(a);
    Bytes second = int_payload(b);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// A unit playing the factory sequence, one request per step(), from its
// discovery to its end marker; every step passes unless fail_led is set. The
// LED question needs an answer from the station's settings.
struct SequenceUnit {
    // Keeps references to the fixture and the unit, so the fixture's units vector must not be
    // resized while a sequence is in use. Call start first.
    SequenceUnit(StationFixture& f, TestUnit& u, bool fail = false)
        : fixture(f), unit(u), fail_led(fail) {}

    StationFixture& fixture;
    TestUnit& unit;
    bool fail_led = false;
    // The number of the step that step() sends next. Tests also set it by hand to leave a step out
    // and post a text of their own in its place.
    int next = 0;
    // Filled from the reply in step 9 and named by step 10. It stays empty if step 9 is left out.
    std::string mac;
    // One entry for each step sent through step(). Requests a test sends itself are not in it,
    // which matters to step 6, as that reads the last entry.
    std::vector<Bytes> replies;

    // Must match the cases of the switch below, numbered 0 to 12: step() takes reaching this
    // number as the end of the sequence.
    static constexpr int kSteps = 13;

    Bytes message(std::int32_t status, const std::string& text) {
        return message_payload(status, text);
    }

    // Sends the next request and takes its reply; false once the end marker is done.
    bool step() {
        Bytes reply;
        switch (next) {
            case 0:
                reply = fixture.ask(unit, wire::discover_host);
                break;
            case 1:
                reply = fixture.ask(
                    unit, wire::post_message,
                    message(wire::message_title, "Kavrel Automated Testing and Initialization"));
                break;
            case 2:
                reply = fixture.ask(unit, wire::post_message,
                                    message(wire::message_info, "Version 1.1"));
                break;
            case 3:
                reply = fixture.ask(unit, wire::message_box, text_payload("Are all LED's on?"));
                break;
            case 4:
                // A failing unit reports the failure in place of the success and then goes on to
                // its end marker. Its run therefore has as many messages as a passing one and ends
                // in the same way, with only the verdict different.
                reply = fixture.ask(unit, wire::post_message,
                                    fail_led ? message(wire::message_failure, "LED TEST FAILED")
                                             : message(wire::message_info, "LED's OK"));
                break;
            case 5:
                reply = fixture.ask(unit, wire::get_flash_version);
                break;
            case 6:
                // Reports back the version the station has just given: with firmware 2.5.1 the
                // text is "FLASH VERSION STRING OK: 2.5.1". The last reply is the version only
                // when step 5 was the step before.
                reply = fixture.ask(unit, wire::post_message,
                                    message(wire::message_info, "FLASH VERSION STRING OK: " +
                                                                    reply_text(replies.back())));
                break;
            case 7:
                reply = fixture.ask(unit, wire::get_time);
                break;
            case 8:
                reply =
                    fixture.ask(unit, wire::post_message,
                                message(wire::message_info, "SYSTEM DATE SET:  26/12/21 04:26"));
                break;
            case 9:
                reply = fixture.ask(unit, wire::get_mac_address);
                mac = reply_text(reply);
                break;
            case 10:
                reply = fixture.ask(
                    unit, wire::post_message,
                    message(wire::message_info, "ATTEMPTING TO SET MAC ADDRESS: " + mac));
                break;
            case 11:
                reply = fixture.ask(unit, wire::post_message,
                                    message(wire::message_info, "MAC ADDRESS OK"));
                break;
            case 12:
                reply = fixture.ask(unit, wire::post_message,
                                    message(wire::message_end, "---------- End ----------"));
                break;
            default:
                // A sequence that is already finished sends nothing and leaves both next and
                // replies as they are.
                return false;
        }
        replies.push_back(reply);
        // False comes together with the last step, not after it: step 12 sends the end marker,
        // next becomes 13, and 13 < 13 ends the loop in run() with all 13 requests sent.
        return ++next < kSteps;
    }

    // Plays on from wherever next stands, so it can also finish a sequence whose first steps were
    // taken one by one.
    void run() {
        while (step()) {
        }
    }
};

TEST_F(StationFixture, EveryCodeIsAnsweredWithItsReply) {
    StationSettings settings;
    // The settings differ from their defaults (version 1.0.0, 2 USB devices, bar width 4), so that
    // a reply built from a default instead of the setting fails the comparison.
    settings.firmware_version = "1.2.3";
    settings.usb_count = 3;
    settings.bar_width = 7;
    settings.default_width = 1280;
    settings.default_height = 1024;
    settings.fixed_answer = wire::answer_no;
    settings.screen_file = station.dir.path + "/screen";
    start(settings, 1, "02:00:00:00:10:00-02:00:00:00:10:01");
    TestUnit& unit = units[0];

    struct Case {
        std::uint16_t command;
        Bytes payload;
        Bytes reply_payload;
    };
    Bytes echo_bytes;
    // The bytes count up and wrap to 0 after 255, so a byte that is lost, moved or changed in a
    // long echo shows up in the comparison.
    for (int i = 0; i < 1469; ++i)
        echo_bytes.push_back(static_cast<std::uint8_t>(i));
    const Case cases[] = {
        {wire::discover_host, {}, text_payload("127.0.0.1")},
        {wire::echo, {}, {}},
        {wire::echo, echo_bytes, echo_bytes},
        {wire::get_mac_address, {}, text_payload("02:00:00:00:10:00")},
        {wire::get_flash_version, {}, text_payload("1.2.3")},
        {wire::message_box, text_payload("Are all LED's on?"), int_payload(wire::answer_no)},
        {wire::post_message, message_payload(wire::message_info, "LED's OK"), int_payload(0)},
        {wire::get_usb_count, {}, int_payload(3)},
        {wire::activate_video_bars, two_ints(800, 600), int_payload(7)},
        {wire::deactivate_video_bars, int_payload(0), int_payload(0)},
    };
    for (const Case& c : cases) {
        // Built before send_request, while next_xid is still the id that request will carry. The
        // expected reply header is taken from these bytes.
        Bytes sent = wire::make_datagram(c.command, unit.next_xid, c.payload);
        send_request(unit, station.port, c.command, c.payload);
        std::string from;
        auto reply = receive_reply(unit, 5000, &from);
        ASSERT_TRUE(reply) << command_name(c.command);
        // The reply has to come from the address the unit sent its request to.
        EXPECT_EQ(from, "127.0.0.1") << command_name(c.command);
        // The first two bytes of a request are its command and the next two its transaction id,
        // both little-endian. The length is left at 0 here because build_reply is given the
        // payload itself.
        wire::Header header{wire::get_uint16_le(sent.data()), wire::get_uint16_le(sent.data() + 2),
                            0};
        // Compares the whole datagram, so a wrong command, transaction id or length in the header
        // fails as surely as a wrong payload.
        EXPECT_EQ(*reply, build_reply(header, c.reply_payload)) << command_name(c.command);
    }
}

TEST_F(StationFixture, EchoIsThePayloadAsItCame) {
    start(StationSettings{});
    // The first payload starts with a zero byte, which would cut it short if it were handled as
    // text. The second is empty, and the last is as long as the longest echo tried in the test
    // above.
    for (const Bytes& sent : {Bytes{0, 1, 2}, Bytes{}, Bytes(1469, 0xA5)})
        EXPECT_EQ(reply_payload(ask(units[0], wire::echo, sent)), sent) << sent.size() << " bytes";
}

TEST_F(StationFixture, TimeIsTheStationClockInUtcDateForm) {
    start(StationSettings{});
    // The clock is read before and after the request, because the second may turn while the
    // request is under way. The reply has to lie between the two texts instead of being equal to
    // one of them.
    std::string before = date_argument_text(std::time(nullptr), false);
    Bytes reply = ask(units[0], wire::get_time);
    std::string after = date_argument_text(std::time(nullptr), false);
    std::string text = reply_text(reply);
    EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{12}\\.[0-9]{2}"))) << text;
    EXPECT_LE(before, text);
    EXPECT_LE(text, after);
    // The payload is one byte longer than the text, for the zero byte that ends it.
    EXPECT_EQ(reply_payload(reply).size(), text.size() + 1);
}

TEST_F(StationFixture, VideoBarsWriteTheScreenFileWithTheDefaultResolution) {
    StationSettings settings;
    settings.screen_file = station.dir.path + "/screen";
    settings.default_width = 1280;
    settings.default_height = 1024;
    settings.bar_width = 5;
    start(settings);
    // A request for 0 by 0 leaves the resolution to the station, so the file must show 1280 by
    // 1024 from the settings. The reply carries the bar width, not the resolution.
    Bytes reply = ask(units[0], wire::activate_video_bars, two_ints(0, 0));
    EXPECT_EQ(reply_payload(reply), int_payload(5));
    EXPECT_EQ(read_text_file(station.dir.path + "/screen"),
              "state = on\nwidth = 1280\nheight = 1024\nbar_width = 5\nunit = " + units[0].address +
                  "\n");
    ask(units[0], wire::deactivate_video_bars, int_payload(0));
    // rfind with position 0 can match only at the very start, so this checks that the file now
    // begins with the state off, whatever lines follow.
    EXPECT_EQ(read_text_file(station.dir.path + "/screen").rfind("state = off\n", 0), 0u);
}

TEST_F(StationFixture, UsbCountCanComeFromTheDevicesInSysfs) {
    const std::string sysfs = station.dir.path + "/sys";
    // Builds a small sysfs tree with three devices of the same vendor. The two on bus 1 have the
    // product looked for; 2-1 has another one, so a count by vendor alone would give 3 instead of
    // 2.
    for (const char* device : {"1-1", "1-2", "2-1"}) {
        std::string folder = sysfs + "/bus/usb/devices/" + device;
        std::filesystem::create_directories(folder);
        write_text_file(folder + "/idVendor", "0781\n");
        write_text_file(folder + "/idProduct", device[0] == '1' ? "5567\n" : "0001\n");
    }
    StationSettings settings;
    settings.usb_device = parse_usb_id("0781:5567");
    settings.sysfs_root = sysfs;
    start(settings);
    EXPECT_EQ(reply_payload(ask(units[0], wire::get_usb_count)), int_payload(2));
    // The station is running while the device disappears. The next count must be 1, so the folder
    // has to be read for each request and not just once at the start.
    std::filesystem::remove_all(sysfs + "/bus/usb/devices/1-2");
    EXPECT_EQ(reply_payload(ask(units[0], wire::get_usb_count)), int_payload(1));
}

TEST_F(StationFixture, DiscoveryGivesTheAddressTheUnitReachedOrTheOverride) {
    // Listens on all addresses, so that the two units can reach the same station at different
    // ones. The discovery reply must then follow the address each request was sent to, not the
    // address the socket is bound to.
    station.bind_address = "0.0.0.0";
    start(StationSettings{}, 2);
    std::string other = random_loopback_address();
    // Unit 0 now sends to this other loopback address, while unit 1 stays with 127.0.0.1.
    units[0].station_address = other;
    EXPECT_EQ(reply_text(ask(units[0], wire::discover_host)), other);
    std::string from;
    send_request(units[1], station.port, wire::discover_host, {});
    auto reply = receive_reply(units[1], 5000, &from);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_text(*reply), "127.0.0.1");
    EXPECT_EQ(from, "127.0.0.1");
}

TEST_F(StationFixture, DiscoveryOverrideIsGivenAsIs) {
    StationSettings settings;
    settings.address = "198.18.0.1";
    start(settings);
    // The unit reached the station on loopback, yet it is told the address from the settings: the
    // override is not compared with the address the request came in on.
    EXPECT_EQ(reply_text(ask(units[0], wire::discover_host)), "198.18.0.1");
}

TEST_F(StationFixture, RepeatedMacRequestGetsTheSameAddressAndTakesNoOther) {
    start(StationSettings{}, 1, "02:00:00:00:20:00-02:00:00:00:20:09");
    TestUnit& unit = units[0];
    Bytes request = send_request(unit, station.port, wire::get_mac_address, {});
    auto first = receive_reply(unit);
    // Exactly the same bytes, transaction id included, which is what makes this a repeat and not a
    // second request.
    send_raw(unit, station.port, request);
    auto second = receive_reply(unit);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(reply_text(*first), "02:00:00:00:20:00");
    // A new request from the same unit does take another address, so the station must tell the two
    // apart by the request itself and not by the unit alone.
    EXPECT_EQ(reply_text(ask(unit, wire::get_mac_address)), "02:00:00:00:20:01");
    Database db = open_database(station.database_path);
    // Three datagrams asked for an address, but only two addresses have left the pool.
    EXPECT_EQ(pool_summary(db).offered, 2u);
}

TEST_F(StationFixture, RepeatedQuestionIsAskedOnceAndAnsweredAgainFromTheFirstAnswer) {
    start(StationSettings{});
    TestUnit& unit = units[0];
    Bytes question =
        send_request(unit, station.port, wire::message_box, text_payload("Are all LED's on?"));
    // Sent again while the question is still waiting for the operator. It may neither put the
    // question a second time nor be answered before the operator has typed.
    send_raw(unit, station.port, question);
    // An echo behind both shows the station has taken them without replying.
    Bytes echo = ask(unit, wire::echo, text_payload("marker"));
    EXPECT_EQ(reply_text(echo), "marker");
    type_operator_line(station, "y");
    auto answer = receive_reply(unit);
    ASSERT_TRUE(answer);
    EXPECT_EQ(reply_payload(*answer), int_payload(wire::answer_yes));
    // Sent once more after the answer. Nothing further is typed, so the reply can come only from
    // the answer the station kept.
    send_raw(unit, station.port, question);
    auto again = receive_reply(unit);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *answer);
    stop_station(station);
    std::string text = console();
    std::size_t first = text.find("QUESTION: Are all LED's on?");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("QUESTION: Are all LED's on?", first + 1), std::string::npos) << text;
    // One repeat came while the question was waiting and one after it was answered; both count.
    EXPECT_EQ(station.counters.repeats, 2u);
    auto runs = records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].questions.size(), 1u);
}

TEST_F(StationFixture, MalformedDatagramsAreDroppedCountedAndLoggedOnce) {
    start(StationSettings{});
    TestUnit& unit = units[0];
    // Bytes 4 to 7 of the header hold the payload's length, low byte first. This datagram claims 9
    // bytes while none follow.
    Bytes lying = wire::make_datagram(wire::get_time, 0, {});
    lying[4] = 9;
    Bytes negative = wire::make_datagram(wire::get_time, 0, {});
    // The highest byte of the length gets its top bit set, which makes the length negative when
    // read as a signed 32-bit number.
    negative[7] = 0x80;
    struct Case {
        const char* reason;
        Bytes datagram;
    };
    // Each datagram has one defect, and reason is the name the station must count it under. The
    // second text case has a complete status of 4 in front of its text, so that only the missing
    // zero byte at the end is wrong.
    const Case cases[] = {
        {"short", {1, 0, 0}},
        {"short", {}},
        {"lying-length", lying},
        {"lying-length", negative},
        {"unknown-code", wire::make_datagram(3, 0, {})},
        {"unknown-code", wire::make_datagram(200, 0, {})},
        {"unterminated-text", wire::make_datagram(wire::message_box, 0, Bytes{'a', 'b'})},
        {"unterminated-text",
         wire::make_datagram(wire::post_message, 0, Bytes{4, 0, 0, 0, 'x', 'y'})},
        {"bad-payload-size", wire::make_datagram(wire::activate_video_bars, 0, int_payload(1))},
        {"oversized", wire::make_datagram(wire::echo, 0, Bytes(1493, 0xAA))},
        {"oversized", wire::make_datagram(wire::echo, 0, Bytes(60000, 0xAA))},
    };
    // Counted from the cases themselves, so a case added above is expected without a change here.
    // As they stand they give 11 drops under 5 reasons.
    std::map<std::string, std::uint64_t> expected;
    for (const Case& c : cases) {
        send_raw(unit, station.port, c.datagram);
        ++expected[c.reason];
    }
    // Whatever the station answered would arrive before the echo's reply.
    Bytes reply = ask(unit, wire::echo, text_payload("still here"));
    EXPECT_EQ(reply_text(reply), "still here");
    EXPECT_FALSE(receive_reply(unit, 0));
    stop_station(station);
    EXPECT_EQ(station.counters.dropped, std::size(cases));
    EXPECT_EQ(station.counters.dropped_by_reason, expected);
    // One line for the first drop of each reason, the rest summed up.
    std::string log = read_text_file(station.log_path);
    // Counts only the lines for single drops, which say "dropped datagram". The summaries say
    // "datagram(s) dropped" and so do not match: the 11 drops must leave 5 such lines, one for
    // each reason.
    std::size_t lines = 0;
    for (std::size_t at = log.find("dropped datagram"); at != std::string::npos;
         at = log.find("dropped datagram", at + 1))
        ++lines;
    EXPECT_EQ(lines, expected.size()) << log;
    // Two oversized datagrams were sent: the first has a line of its own, which leaves 1 for the
    // summary.
    EXPECT_NE(log.find("1 more datagram(s) dropped (oversized)"), std::string::npos) << log;
}

TEST_F(StationFixture, AFloodOfJunkLogsABoundedSummary) {
    start(StationSettings{});
    TestUnit& unit = units[0];
    for (int i = 0; i < 5000; ++i)
        send_raw(unit, station.port, {1, 2, 3});
    // The flood may fill the socket's buffer: send again, as a unit does.
    Bytes echo = send_request(unit, station.port, wire::echo, text_payload("after the flood"));
    std::optional<Bytes> reply;
    // UDP drops a datagram without notice when the receiving buffer is full, so the echo itself
    // may be lost. It is sent up to five times with a second's wait for each, and the loop ends
    // with the first reply.
    for (int send = 0; send < 5 && !reply; ++send) {
        if (send > 0)
            send_raw(unit, station.port, echo);
        reply = receive_reply(unit, 1000);
    }
    ASSERT_TRUE(reply) << "the station stopped answering after the flood";
    EXPECT_EQ(reply_text(*reply), "after the flood");
    stop_station(station);
    // How many of the 5000 got through the socket's buffer is not known, so the test asks only
    // that some were counted.
    EXPECT_GT(station.counters.dropped_by_reason["short"], 0u);
    std::string log = read_text_file(station.log_path);
    // A line for each drop would take far more than 2000 bytes for thousands of drops. The limit
    // holds only if drops are summed up.
    EXPECT_LT(log.size(), 2000u) << "the log grew with the flood";
    EXPECT_NE(log.find("more datagram(s) dropped (short)"), std::string::npos) << log;
}

TEST_F(StationFixture, AStationsRepliesAreNeverAnswered) {
    // A reply from another station comes from the reply port; one from this
    // station's own address comes from itself. Neither may be answered, or
    // two stations answer each other for ever.
    start(StationSettings{});
    TestUnit& unit = units[0];
    Fd own = Fd(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_GE(own.fd, 0);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(own.fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
    // Where a reply to it would go: the reply port of the station's own address.
    Fd own_reply_port = Fd(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in own_replies = loopback;
    own_replies.sin_port = htons(unit.reply_port);
    // This socket must be bound before anything is sent. A reply to a port nobody listens on would
    // be lost, and the check below would pass without having seen it.
    ASSERT_EQ(
        bind(own_reply_port.fd, reinterpret_cast<sockaddr*>(&own_replies), sizeof own_replies), 0)
        << std::strerror(errno);
    sockaddr_in to = loopback;
    to.sin_port = htons(station.port);
    Bytes echo = wire::make_datagram(wire::echo, 1, text_payload("ping"));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sendto(own.fd, echo.data(), echo.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                  static_cast<ssize_t>(echo.size()));
    // From the reply port of another address: what another station's reply looks like.
    sockaddr_in other{};
    other.sin_family = AF_INET;
    ASSERT_EQ(inet_pton(AF_INET, random_loopback_address().c_str(), &other.sin_addr), 1);
    // Here the port is what gives the sender away: the address is a random one, but the datagram
    // comes from the port that stations send replies to.
    other.sin_port = htons(unit.reply_port);
    Fd reply_port_socket = Fd(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_EQ(bind(reply_port_socket.fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0)
        << std::strerror(errno);
    // A question, not an echo: if it were taken for a request it would also be put to the operator
    // and recorded, which the last checks of this test look for.
    Bytes message_box =
        wire::make_datagram(wire::message_box, 2, text_payload("Are all LED's on?"));
    ASSERT_EQ(sendto(reply_port_socket.fd, message_box.data(), message_box.size(), 0,
                     reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(message_box.size()));
    // The unit itself is still answered; whatever the station sent the others
    // (to their reply ports) would have come before that reply, and nothing did.
    EXPECT_EQ(reply_text(ask(unit, wire::echo, text_payload("unit"))), "unit");
    EXPECT_FALSE(receive_reply(unit, 0));
    for (const Fd* replies : {&own_reply_port, &reply_port_socket}) {
        // Polls without waiting. The unit's echo was sent last and has been answered, so a reply
        // to the earlier datagrams would already be here.
        pollfd ready{replies->fd, POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 0), 0)
            << (replies == &own_reply_port ? "an echo of the station's own address"
                                           : "the question from another station's reply port")
            << " was answered";
    }
    stop_station(station);
    // The three echoes from the station's own address and the one question from another station's
    // reply port. Only the unit's echo counts as a request.
    EXPECT_EQ(station.counters.dropped_by_reason["from-a-station"], 4u);
    EXPECT_EQ(station.counters.requests, 1u);
    for (const RunRecord& run : records())
        EXPECT_TRUE(run.questions.empty()) << "a reflected question was recorded";
    EXPECT_EQ(console().find("Are all LED's on?"), std::string::npos) << console();
}

TEST_F(StationFixture, OtherUnitsAreAnsweredWhileOneWaitsForTheOperator) {
    start(StationSettings{}, 3);
    TestUnit& waiting = units[0];
    TestUnit& second = units[1];
    TestUnit& busy = units[2];
    send_request(waiting, station.port, wire::message_box, text_payload("Are all LED's on?"));
    send_request(second, station.port, wire::message_box, text_payload("Second question?"));
    // ask waits for each reply, so these forty requests get through only if the station goes on
    // serving while the first question is open.
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(reply_text(ask(busy, wire::get_flash_version)), "1.0.0");
        ask(busy, wire::post_message,
            message_payload(wire::message_info, "step " + std::to_string(i)));
    }
    EXPECT_FALSE(receive_reply(waiting, 0));
    EXPECT_FALSE(receive_reply(second, 0));
    // The first unit's question is the one put to the operator.
    std::string before = console();
    EXPECT_NE(before.find("[" + waiting.address + "] QUESTION: Are all LED's on?"),
              std::string::npos)
        << before;
    // The second question has been taken but must not be shown yet: with two on the console, the
    // operator's next line could be meant for either.
    EXPECT_EQ(before.find("Second question?"), std::string::npos) << before;

    // Neither yes nor no, so the line must not be taken as an answer; the unit goes on waiting.
    type_operator_line(station, "perhaps");
    // Refused under the unit's label, and the same question put again.
    const std::string prompt = "[" + waiting.address + "] QUESTION: Are all LED's on? [y/n] ";
    const std::string refused = "[" + waiting.address + "] -- please answer y or n\n";
    // The prompt already stands on the console from before. Searching from the place of the
    // refusal makes sure that it was put again after it.
    ASSERT_TRUE(wait_until([&] {
        const std::string shown = console();
        const std::size_t at = shown.find(refused);
        return at != std::string::npos && shown.find(prompt, at) != std::string::npos;
    })) << console();
    type_operator_line(station, "n");
    auto first_answer = receive_reply(waiting);
    ASSERT_TRUE(first_answer);
    EXPECT_EQ(reply_payload(*first_answer), int_payload(wire::answer_no));
    ASSERT_TRUE(
        wait_until([&] { return console().find("Second question?") != std::string::npos; }));
    // The second question is on show now but still open: the "n" answered the first question only
    // and was not used for both.
    EXPECT_FALSE(receive_reply(second, 0));
    // The whole word is accepted as well as the single letter.
    type_operator_line(station, "yes");
    auto second_answer = receive_reply(second);
    ASSERT_TRUE(second_answer);
    EXPECT_EQ(reply_payload(*second_answer), int_payload(wire::answer_yes));
}

// The question on show when the station stops is in the record of the run the
// stop ends: asked, not answered, and why.
TEST_F(StationFixture, AQuestionWaitingWhenTheStationStopsIsInTheRunsRecord) {
    start(StationSettings{});
    ask(units[0], wire::post_message, message_payload(wire::message_title, "Banner"));
    send_request(units[0], station.port, wire::message_box, text_payload("Are all LED's on?"));
    // Stops the station only once the question is on the console. Stopped earlier, it might not
    // have read the request, and there would be no question to find in the record.
    ASSERT_TRUE(wait_until([&] {
        return console().find("QUESTION: Are all LED's on?") != std::string::npos;
    })) << console();
    stop_station(station);
    std::vector<RunRecord> runs = records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].verdict, std::string(VERDICT_INCOMPLETE));
    EXPECT_EQ(runs[0].end_reason, std::string("station stopped before the run ended"));
    // The question has to be kept although no answer to it ever came, so it cannot be recorded
    // only at the moment it is answered.
    ASSERT_EQ(runs[0].questions.size(), 1u) << "the waiting question is not in the record";
    EXPECT_EQ(runs[0].questions[0].text, "Are all LED's on?");
    EXPECT_FALSE(runs[0].questions[0].answer);
    EXPECT_EQ(unanswered_reason(runs[0]),
              "the run ended first: station stopped before the run ended");
}

TEST_F(StationFixture, AWaitingQuestionIsPutAgainAfterLinesThatInterruptIt) {
    start(StationSettings{}, 2);
    send_request(units[0], station.port, wire::message_box, text_payload("Are all LED's on?"));
    ask(units[1], wire::post_message, message_payload(wire::message_info, "LED's OK"));
    const std::string prompt = "[" + units[0].address + "] QUESTION: Are all LED's on? [y/n] ";
    // Starts with a line break because the prompt leaves the cursor at the end of its own line.
    // The other unit's text thus begins on a new line, and the prompt is then repeated below it.
    const std::string interruption = "\n[" + units[1].address + "] LED's OK\n";
    ASSERT_TRUE(wait_until([&] {
        return console().find(prompt + interruption + prompt) != std::string::npos;
    })) << console();
}

TEST_F(StationFixture, ScriptedAnswersComeInOrderThenTheFixedAnswer) {
    StationSettings settings;
    // The script holds a no and the plain number 5, which is neither of the two answers an
    // operator can give. It must reach the unit unchanged.
    settings.answer_script.answers = {wire::answer_no, 5};
    settings.fixed_answer = wire::answer_yes;
    start(settings);
    std::vector<Bytes> answers;
    answers.reserve(3);
    for (int i = 0; i < 3; ++i)
        answers.push_back(reply_payload(ask(units[0], wire::message_box, text_payload("Q?"))));
    // The no is 7 and the yes is 6. The first two questions use up the script, and the third finds
    // it empty and falls back to the fixed answer, which gives 7, 5, 6.
    EXPECT_EQ(answers, (std::vector<Bytes>{int_payload(7), int_payload(5), int_payload(6)}));
}

// Posts one message and expects the reply 0. A wrong reply is reported, but the test goes on, so
// later checks still show what was recorded.
void post(StationFixture& f, TestUnit& unit, std::int32_t status, const std::string& text) {
    EXPECT_EQ(reply_payload(f.ask(unit, wire::post_message, message_payload(status, text))),
              int_payload(0));
}

TEST_F(StationFixture, AFullRunIsRecordedAndTheMacAddressProgrammed) {
    StationSettings settings;
    settings.fixed_answer = wire::answer_yes;
    start(settings, 1, "02:00:00:00:30:00-02:00:00:00:30:09");
    TestUnit& unit = units[0];
    SequenceUnit sequence(*this, unit);
    sequence.run();
    const std::string& mac = sequence.mac;

    auto runs = records();
    ASSERT_EQ(runs.size(), 1u);
    const RunRecord& run = runs[0];
    EXPECT_EQ(run.unit, unit.address);
    EXPECT_EQ(run.verdict, std::string("PASS")) << run.verdict_reason.value_or("");
    EXPECT_EQ(run.kind, std::string("factory sequence"));
    EXPECT_EQ(run.banner, std::string("Kavrel Automated Testing and Initialization"));
    EXPECT_EQ(run.mac_address, mac);
    EXPECT_TRUE(run.ended_at);
    // Of the 13 steps, 8 post a message: the banner, the version, the LED result, the flash
    // version, the date, the two about the MAC address and the end marker. The other five are
    // questions and requests for data.
    ASSERT_EQ(run.messages.size(), 8u);
    EXPECT_EQ(run.messages.back().status, wire::message_end);
    ASSERT_EQ(run.questions.size(), 1u);
    EXPECT_EQ(run.questions[0].answer, wire::answer_yes);
    // The record says who gave the answer, so one from the settings can be told from one an
    // operator typed.
    EXPECT_EQ(run.questions[0].answered_by, "fixed answer");
    Database db = open_database(station.database_path);
    PoolSummary pool = pool_summary(db);
    ASSERT_EQ(pool.allocations.size(), 1u);
    EXPECT_EQ(mac_text(pool.allocations[0].address), mac);
    // Asking for an address only makes it offered. It becomes programmed through the unit's own
    // messages, the attempt that names the address and the "MAC ADDRESS OK" after it.
    EXPECT_EQ(pool.allocations[0].state, "programmed");
    EXPECT_EQ(pool.allocations[0].run_id, run.id);
    // The record is printed on the console when the run ends.
    EXPECT_NE(
        console().find("Run " + std::to_string(run.id) + " of unit " + unit.address + ": PASS"),
        std::string::npos);
}

// A unit's texts are bytes: whatever they hold is answered and kept as sent,
// on either store, and shown escaped where it is not UTF-8.
TEST_F(StationFixture, TextsThatAreNotUtf8AreAnsweredAndKeptByteForByte) {
    start(StationSettings{}, 1, "02:00:00:00:31:00-02:00:00:00:31:09");
    TestUnit& unit = units[0];
    const std::string banner = "Banner \xff\xfe";
    struct Case {
        const char* text;
        const char* shown;  // on the console
    };
    // The first five texts are not valid UTF-8, and only their bad bytes are shown as \x and two
    // digits: in "cut sequence" the bracket after the \xc3 stays as it is. The last two are valid,
    // up to the highest code point U+10FFFF, and must be shown unchanged.
    const Case cases[] = {
        {"lone byte \xff", "lone byte \\xff"},
        {"cut sequence \xc3(", "cut sequence \\xc3("},
        {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
        {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
        {"beyond U+10FFFF \xf4\x90\x80\x80", "beyond U+10FFFF \\xf4\\x90\\x80\\x80"},
        {"plane 16 \xf4\x8f\xbc\x80\xf4\x8f\xbf\xbf", "plane 16 \xf4\x8f\xbc\x80\xf4\x8f\xbf\xbf"},
        {"valid caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "valid caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    };
    post(*this, unit, wire::message_title, banner);
    for (const Case& c : cases)
        post(*this, unit, wire::message_info, c.text);
    post(*this, unit, wire::message_end, "---------- End ----------");

    auto runs = records();
    ASSERT_EQ(runs.size(), 1u);
    const RunRecord& run = runs[0];
    EXPECT_EQ(run.banner, banner);
    // The banner and the end marker come on top of the cases.
    ASSERT_EQ(run.messages.size(), std::size(cases) + 2) << console();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Message 0 is the banner, so case i is message i + 1. The record must hold the raw bytes;
        // the escaped form belongs to the console only.
        EXPECT_EQ(run.messages[i + 1].text, cases[i].text)
            << "case " << i << ": " << cases[i].shown;
        EXPECT_NE(console().find(cases[i].shown), std::string::npos)
            << "case " << i << " not shown as " << cases[i].shown << " on:\n"
            << console();
    }
    EXPECT_EQ(run.ended_at.has_value(), true);
    // A store that refuses such bytes would raise this alarm and leave the unit without an answer.
    EXPECT_EQ(console().find("DATABASE WRITES FAIL"), std::string::npos) << console();
}

TEST_F(StationFixture, FailuresFailTheRunAndAFailedAddressIsNeverGivenAgain) {
    // The pool has just two addresses, so that the second run uses up the last one, and a failed
    // address given out again would be noticed at once.
    start(StationSettings{}, 1, "02:00:00:00:40:00-02:00:00:00:40:01");
    TestUnit& unit = units[0];
    post(*this, unit, wire::message_title, "banner");
    std::string mac = reply_text(ask(unit, wire::get_mac_address));
    // Names the address before the failure is reported, so that the failure can be laid to this
    // address.
    post(*this, unit, wire::message_info, "ATTEMPTING TO SET MAC ADDRESS: " + mac);
    post(*this, unit, wire::message_failure, "UNABLE TO PROGRAM MAC ADDRESS");
    post(*this, unit, wire::message_end, "---------- End ----------");
    post(*this, unit, wire::message_title, "banner");
    // The address that failed in the first run is passed over and the next one is offered.
    EXPECT_EQ(reply_text(ask(unit, wire::get_mac_address)), "02:00:00:00:40:01");
    // The pool is now empty: the empty text, a single zero byte.
    EXPECT_EQ(reply_payload(ask(unit, wire::get_mac_address)), Bytes{0});
    auto runs = records();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].verdict, std::string("FAIL"));
    EXPECT_EQ(runs[0].mac_address, mac);
    Database db = open_database(station.database_path);
    PoolSummary pool = pool_summary(db);
    ASSERT_EQ(pool.allocations.size(), 2u);
    // The failed address stays among the allocations with its state, which is what keeps it from
    // being offered again. The second one was offered, but its unit has not yet said what became
    // of it.
    EXPECT_EQ(pool.allocations[0].state, "failed");
    EXPECT_EQ(pool.allocations[1].state, "offered");
}

TEST_F(StationFixture, AMacOutcomeThatDoesNotFitTheRunsOfferIsADiscrepancy) {
    // The unit says it programmed an address other than the one offered to this
    // run (a stale offer of an earlier run, say): nothing is marked programmed.
    StationSettings settings;
    settings.fixed_answer = wire::answer_yes;
    start(settings, 1, "02:00:00:00:60:00-02:00:00:00:60:09");
    TestUnit& unit = units[0];
    post(*this, unit, wire::message_title, "banner");
    std::string stale = reply_text(ask(unit, wire::get_mac_address));
    // Ends the first run while its address is still only offered, which is what makes that address
    // stale for the next run.
    post(*this, unit, wire::message_end, "---------- End ----------");
    SequenceUnit sequence(*this, unit);
    // The transaction ids start from 0 again, as for a unit that was started anew.
    unit.next_xid = 0;
    // Plays steps 0 to 9, from the discovery to the request for an address. The new run thus has
    // an offer of its own, and naming the stale one contradicts it.
    while (sequence.next < 10)
        sequence.step();
    // Instead of its own offer, the unit names the stale one.
    post(*this, unit, wire::message_info, "ATTEMPTING TO SET MAC ADDRESS: " + stale);
    post(*this, unit, wire::message_info, "MAC ADDRESS OK");
    post(*this, unit, wire::message_end, "---------- End ----------");
    auto runs = records();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[1].verdict, std::string("FAIL"));
    ASSERT_EQ(runs[1].discrepancies.size(), 1u);
    EXPECT_NE(runs[1].discrepancies[0].text.find(stale), std::string::npos)
        << runs[1].discrepancies[0].text;
    Database db = open_database(station.database_path);
    PoolSummary pool = pool_summary(db);
    // Neither address may be marked: the run's own offer was not the one named, and the one named
    // was not offered to this run.
    EXPECT_EQ(pool.programmed, 0u) << "an address no unit is known to hold was marked programmed";
    EXPECT_NE(console().find("MAC ADDRESS DISCREPANCY"), std::string::npos) << console();
}

// The unit's words are checked, not only their beginnings: its version must be
// the one this station gives, the address it carries one a unit can keep; one
// of the pool written with dashes is the pool's, never to be given again.
TEST_F(StationFixture, OnlyTheStationsVersionAndAUsableCarriedAddressPassTheRun) {
    StationSettings settings;
    settings.fixed_answer = wire::answer_yes;
    settings.firmware_version = "2.5.1";
    struct Case {
        const char* name;
        std::optional<std::string> version;  // the version the unit reports; nothing: the reply
        std::string carried;                 // after "MAC ADDRESS PREVIOUSLY SET: "
        const char* verdict;
        // A part of the verdict's reason that must appear in it; the whole reason may say more.
        std::string reason_holds;
    };
    const Case cases[] = {
        {"the station's version, a pool address with dashes", std::nullopt, "02-00-00-00-80-00",
         "PASS", "every step passed"},
        {"an empty version (no version file, replies lost)", "", "02:00:00:00:90:01", "FAIL",
         "firmware version failed: the unit reports version \"\", not the station's \"2.5.1\""},
        {"another station's version", "1.0.0", "02:00:00:00:90:02", "FAIL",
         "firmware version failed: the unit reports version \"1.0.0\""},
        {"no address carried", std::nullopt, "", "FAIL",
         "MAC address failed: the unit carries no MAC address"},
        {"all zeros carried", std::nullopt, "00:00:00:00:00:00", "FAIL",
         "MAC address failed: the unit carries 00:00:00:00:00:00, all zeros"},
        {"all ones carried", std::nullopt, "FF-FF-FF-FF-FF-FF", "FAIL",
         "MAC address failed: the unit carries FF-FF-FF-FF-FF-FF, the broadcast address"},
        {"a multicast address carried", std::nullopt, "01:00:5e:00:00:01", "FAIL",
         "MAC address failed: the unit carries 01:00:5e:00:00:01, a multicast address"},
    };
    const int count = static_cast<int>(std::size(cases));
    // One unit more than there are cases. It takes no part in the loop and asks the pool for an
    // address at the end.
    start(settings, count + 1, "02:00:00:00:80:00-02:00:00:00:80:03");
    for (int i = 0; i < count; ++i) {
        const Case& c = cases[i];
        SequenceUnit sequence(*this, units[i]);
        // Plays steps 0 to 5, so that the last reply kept is the station's version, which the next
        // check and the message after it both use.
        while (sequence.next < 6)
            sequence.step();
        ASSERT_EQ(reply_text(sequence.replies.back()), "2.5.1") << c.name;
        // Takes the place of step 6. A case without a version of its own reports the one the
        // station gave; an empty version is a value too and is sent as it is.
        post(*this, units[i], wire::message_info,
             "FLASH VERSION STRING OK: " + c.version.value_or(reply_text(sequence.replies.back())));
        // Leaves out step 6, whose message has just been posted. Steps 7 and 8 follow, and then
        // the unit reports the address it carries instead of asking for one, so these runs take
        // nothing from the pool.
        sequence.next = 7;
        while (sequence.next < 9)
            sequence.step();
        post(*this, units[i], wire::message_info, "MAC ADDRESS PREVIOUSLY SET: " + c.carried);
        post(*this, units[i], wire::message_end, "---------- End ----------");
    }
    auto runs = records();
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const Case& c = cases[i];
        // Finds the run by its unit's address, so the check does not depend on the order in which
        // runs are loaded.
        auto run = std::find_if(runs.begin(), runs.end(),
                                [&](const RunRecord& r) { return r.unit == units[i].address; });
        ASSERT_NE(run, runs.end()) << c.name;
        const std::string reason = run->verdict_reason.value_or("");
        EXPECT_EQ(run->verdict, std::string(c.verdict)) << c.name << ": " << reason;
        EXPECT_NE(reason.find(c.reason_holds), std::string::npos) << c.name << ": " << reason;
        // The run keeps the address as the unit wrote it, dashes included, and the empty text when
        // it carries none. The pool check below shows the same address written with colons.
        EXPECT_EQ(run->mac_address, c.carried) << c.name;
    }
    // The address carried with dashes is the unit's: the next unit gets the one after it.
    EXPECT_EQ(reply_text(ask(units[count], wire::get_mac_address)), "02:00:00:00:80:01");
    Database db = open_database(station.database_path);
    PoolSummary pool = pool_summary(db);
    // The pool knows only the address the first unit carried and the one just offered to the extra
    // unit. The carried addresses that lie outside its range do not appear.
    ASSERT_EQ(pool.allocations.size(), 2u);
    EXPECT_EQ(mac_text(pool.allocations[0].address), "02:00:00:00:80:00");
    // Marked programmed without ever having been offered, on the word of the first unit, whose run
    // passed.
    EXPECT_EQ(pool.allocations[0].state, "programmed");
    EXPECT_EQ(pool.allocations[0].unit, units[0].address);
    EXPECT_NE(console().find("02:00:00:00:80:00 is in this unit: never offered"), std::string::npos)
        << console();
}

TEST_F(StationFixture, NoPoolAnswersTheEmptyText) {
    start(StationSettings{});
    // The unit gets a reply all the same, a text with nothing but its closing zero byte, and is
    // not left waiting.
    EXPECT_EQ(reply_payload(ask(units[0], wire::get_mac_address)), Bytes{0});
}

TEST_F(StationFixture, ARunStartedAgainBeforeItsEndIsIncomplete) {
    StationSettings settings;
    settings.fixed_answer = wire::answer_yes;
    start(settings, 1, "02:00:00:00:70:00-02:00:00:00:70:09");
    TestUnit& unit = units[0];
    post(*this, unit, wire::message_title, "banner");
    post(*this, unit, wire::message_info, "LED's OK");
    // With its ids back at 0 and the sequence played from its discovery, the unit looks as it does
    // after a restart in the middle of a run.
    unit.next_xid = 0;
    SequenceUnit(*this, unit).run();
    auto runs = records();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].verdict, std::string("INCOMPLETE"));
    EXPECT_EQ(runs[0].end_reason, std::string("started again before its end marker"));
    // Only the two messages from before the restart. What the unit sent afterwards belongs to the
    // second run.
    EXPECT_EQ(runs[0].messages.size(), 2u);
    EXPECT_EQ(runs[1].verdict, std::string("PASS")) << runs[1].verdict_reason.value_or("");
}

TEST_F(StationFixture, ASilentUnitsRunIsIncompleteButAWaitingOneIsNot) {
    StationSettings settings;
    // One second instead of the default 300, so that the test can wait for the run to be ended.
    settings.silence_limit_s = 1;
    start(settings, 2);
    TestUnit& silent = units[0];
    TestUnit& waiting = units[1];
    // The waiting unit's run opens with its question, so it never goes a
    // moment without one, and it is last heard before the silent unit: a
    // station that took it for silent would end its run before, or with, the
    // silent unit's.
    send_request(waiting, station.port, wire::message_box, text_payload("Are all LED's on?"));
    ASSERT_TRUE(wait_until([&] {
        return console().find("[" + waiting.address + "] QUESTION") != std::string::npos;
    })) << console();
    post(*this, silent, wire::message_title, "banner");
    // Loads the records anew on each call, so it can be used while waiting for a change. With
    // several runs of one unit it gives the last one loaded, and without a run it gives nothing.
    auto run_of = [&](const TestUnit& unit) {
        std::optional<RunRecord> found;
        for (const RunRecord& run : records())
            if (run.unit == unit.address)
                found = run;
        return found;
    };
    ASSERT_TRUE(wait_until([&] {
        std::optional<RunRecord> run = run_of(silent);
        return run && run->verdict.has_value();
    })) << console();
    const std::optional<RunRecord> ended = run_of(silent);
    EXPECT_EQ(ended->verdict, std::string("INCOMPLETE"));
    EXPECT_EQ(ended->end_reason, std::string("went silent"));
    const std::optional<RunRecord> open = run_of(waiting);
    ASSERT_TRUE(open) << "the waiting unit has no run";
    // The waiting unit was heard from last before the silent one, so its own second is over as
    // well. Only the open question can have kept its run from being ended.
    EXPECT_FALSE(open->verdict) << "the unit waiting for the operator is not silent: "
                                << open->end_reason.value_or("");
}

TEST_F(StationFixture, StoppingTheStationKeepsOpenRunsAsIncomplete) {
    start(StationSettings{});
    post(*this, units[0], wire::message_title, "banner");
    // The unit sent no end marker, so the station must close the run itself while it stops.
    stop_station(station);
    EXPECT_TRUE(station.error.empty()) << station.error;
    auto runs = records();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].verdict, std::string("INCOMPLETE"));
    EXPECT_EQ(runs[0].end_reason, std::string("station stopped before the run ended"));
}

TEST_F(StationFixture, TheRunsLimitEndsTheStationAfterTheEndMarker) {
    StationSettings settings;
    settings.runs_limit = 1;
    start(settings);
    post(*this, units[0], wire::message_title, "banner");
    post(*this, units[0], wire::message_end, "---------- End ----------");
    // Nobody tells the station to stop here. The join returns only because the end marker
    // completes the one run allowed; if the limit were not kept, the test would hang at this line.
    station.thread.join();
    EXPECT_EQ(station.counters.runs_ended, 1u);
}

TEST_F(StationFixture, AUnitAnsweredHereThatTalksElsewhereIsShownAsAnotherStation) {
    StationSettings settings;
    settings.other_station_wait_s = 1;
    start(settings, 4);
    // Unit 0 found this station and goes on talking to it; unit 1 took another
    // station's answer; unit 2 talks to another station that records here too;
    // unit 3 was answered by that other station as well, but only its
    // discovery: it took a third station's answer, one with its own records.
    // The station decides 1 s after a discovery; what it reads then must be
    // there by then, and the test says so when the machine was too slow for it.
    auto since_ms = [](std::chrono::steady_clock::time_point start) {
        // Uses the steady clock, so a change of the system time during the test cannot distort the
        // premises checked below.
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(reply_text(ask(units[0], wire::discover_host)), "127.0.0.1");
    post(*this, units[0], wire::message_title, "Kavrel Automated Testing and Initialization");
    const long long unit0_spoke_ms = since_ms(started);
    // If the banner came later than this, the station could already have decided that unit 0 talks
    // elsewhere. A slow machine would then look like a fault of the station.
    ASSERT_LT(unit0_spoke_ms, 1000)
        << "premise not met: unit 0's banner came " << unit0_spoke_ms
        << " ms after its discovery was sent, past the station's 1 s wait";
    // What the other station writes into the shared database as it serves
    // units 2 and 3: their sessions, here a moment before this station's
    // answers, as when the other station's came first (the station looks 5 s
    // back).
    started = std::chrono::steady_clock::now();
    {
        // Opened in a block of its own, so that this connection is closed again before the station
        // is asked anything.
        Database shared = open_database(station.database_path);
        for (int unit : {2, 3}) {
            SessionRow elsewhere;
            elsewhere.station = "other-station";
            elsewhere.station_address = "127.0.0.254";
            elsewhere.unit = units[unit].address;
            // A set of bits, one for each command code the other station has had from the unit.
            // Both units have asked it for discovery.
            elsewhere.commands_seen = 1U << wire::discover_host;
            // The one difference between the two units: a message beyond the discovery shows that
            // unit 2 really talks to the other station. For unit 3 the discovery alone proves
            // nothing.
            if (unit == 2)
                elsewhere.commands_seen |= 1U << wire::post_message;
            // The current time, so that the session falls within the 5 s the station looks back.
            elsewhere.last_heard_at = iso_utc_text(wall_clock_ms());
            save_session(shared, elsewhere);
        }
    }
    ASSERT_EQ(reply_text(ask(units[2], wire::discover_host)), "127.0.0.1");
    ASSERT_EQ(reply_text(ask(units[3], wire::discover_host)), "127.0.0.1");
    const long long written_ms = since_ms(started);
    ASSERT_LT(written_ms, 5000) << "premise not met: the discoveries came " << written_ms
                                << " ms after the other station's sessions were written, past "
                                   "the 5 s the station looks back";
    // Unit 1 sends nothing after its discovery, and no other station's session in the database
    // accounts for it, so it must be warned about.
    ASSERT_EQ(reply_text(ask(units[1], wire::discover_host)), "127.0.0.1");
    const std::string warning = "was answered here but talks to another station";
    auto warned = [&](int unit) {
        return console().find("[" + units[unit].address + "] unit " + units[unit].address + " " +
                              warning) != std::string::npos;
    };
    // Both warnings come only after the one second wait has passed for each of the two units, so
    // they are waited for and not looked up at once.
    ASSERT_TRUE(wait_until([&] { return warned(1) && warned(3); })) << console();
    // Unit 2 is decided too: the station logs that the other one records here.
    const std::string shared_note = " talks to another station that records in this database";
    // Unit 2 gets no warning, and a missing one proves nothing before the station has decided.
    // This line in the log shows that it has.
    ASSERT_TRUE(wait_until([&] {
        return read_text_file(station.log_path).find("unit " + units[2].address + shared_note) !=
               std::string::npos;
    })) << read_text_file(station.log_path);
    stop_station(station);
    std::string text = console();
    EXPECT_EQ(text.find("unit " + units[0].address + " " + warning), std::string::npos) << text;
    EXPECT_EQ(text.find("unit " + units[2].address + " " + warning), std::string::npos) << text;
    EXPECT_EQ(read_text_file(station.log_path).find("unit " + units[3].address + shared_note),
              std::string::npos)
        << "unit 3's other session holds only a discovery:\n"
        << read_text_file(station.log_path);
    // Units 1 and 3. Unit 0 went on talking to this station, and unit 2 is accounted for by the
    // records of the other one.
    EXPECT_EQ(station.counters.other_station_units, 2u);
}

TEST_F(StationFixture, AStationStoppedTooSoonToKnowSaysSo) {
    start(StationSettings{});
    // Taken before the discovery is sent, so the time measured is never shorter than what the
    // station itself has waited.
    const auto asked = std::chrono::steady_clock::now();
    ask(units[0], wire::discover_host);
    stop_station(station);
    const auto stopped_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - asked)
                                .count();
    // The settings are the defaults, so the station would decide about the unit after 10 s.
    // Stopped later than that, it would have no undecided unit to report.
    ASSERT_LT(stopped_ms, 10000) << "premise not met: the station stopped " << stopped_ms
                                 << " ms after the discovery, past its 10 s wait";
    EXPECT_NE(read_text_file(station.log_path)
                  .find("1 unit(s) discovered this station less than 10 s before it stopped"),
              std::string::npos)
        << read_text_file(station.log_path);
}

TEST_F(StationFixture, ManyUnitsKeepTheirOwnRuns) {
    StationSettings settings;
    settings.fixed_answer = wire::answer_yes;
    start(settings, 5, "02:00:00:00:50:00-02:00:00:00:50:ff");
    std::vector<SequenceUnit> sequences;
    // The units with an odd index fail their LED test, so passing and failing runs are open side
    // by side, and a verdict given to the wrong run is noticed.
    for (std::size_t i = 0; i < units.size(); ++i)
        sequences.emplace_back(*this, units[i], i % 2 == 1);
    // Step by step across the units, so that their requests interleave.
    for (int step = 0; step < SequenceUnit::kSteps; ++step) {
        // Each unit sends one request in each round. All five runs are thus open at the same time,
        // and state shared between units by mistake would mix up their messages or addresses.
        for (SequenceUnit& sequence : sequences)
            sequence.step();
    }
    auto runs = records();
    ASSERT_EQ(runs.size(), units.size());
    std::set<std::string> macs;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        // The units open their runs in the order of their index, so run i is expected to be that
        // of unit i.
        EXPECT_EQ(runs[i].unit, units[i].address);
        EXPECT_EQ(runs[i].verdict, std::string(i % 2 ? "FAIL" : "PASS"))
            << runs[i].verdict_reason.value_or("");
        // The same number for both kinds of run, because a failing unit reports its failure in the
        // place of the success message.
        ASSERT_EQ(runs[i].messages.size(), 8u);
        ASSERT_TRUE(runs[i].mac_address);
        // The address in the record must be the one this very unit was given in its reply.
        EXPECT_EQ(*runs[i].mac_address, sequences[i].mac);
        macs.insert(*runs[i].mac_address);
    }
    // A set keeps equal texts only once, so its size reaches the number of units only if no
    // address was given to two of them.
    EXPECT_EQ(macs.size(), units.size());
}

}  // namespace
}  // namespace station
