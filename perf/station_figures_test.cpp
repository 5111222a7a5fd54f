/*
 * Checks the arithmetic and the problem reports of the station load figures against small rounds
 * built by hand. Frame helpers make up a capture, good_round() joins it to matching bench results,
 * records, counts and a pool listing, and most of the larger tests copy that round, change one
 * thing and look for the resulting problem line or figure. killed_round() and station_round()
 * derive the restart and several-station rounds from it. Its parts must agree with each other, so
 * a changed count, time or address there shifts the expected values in many tests below.
 */
#include "station_figures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/codes.h"

namespace station_load {
namespace {

// Equal to the default of RoundOutput::station_address, which good_round() leaves as it is. The
// two must stay the same, or the replies built here would not come from the address the round
// names as its station.
constexpr const char* kStation = "198.18.0.1";

// The values as text, joined by sep: "9, 1, 5".
std::string values_text(const std::vector<double>& values, const char* sep) {
    std::string text;
    for (double value : values) {
        char number[32];
        // %g prints whole numbers without a decimal point, so 9 becomes "9" and 2.5 stays "2.5".
        // The median test names rely on this, since a point is not allowed in a googletest name.
        std::snprintf(number, sizeof number, "%g", value);
        // The separator goes in front of every number but the first. Wrapping number in
        // std::string makes the + a string concatenation; two plain char pointers cannot be added.
        text += (text.empty() ? "" : sep) + std::string(number);
    }
    return text;
}

// A request from unit (from an ephemeral port) at at_ms.
WireFrame request(double at_ms, const std::string& unit, int command, int xid) {
    WireFrame frame;
    // Milliseconds to nanoseconds: 10.5 becomes 10500000. The cast cuts off any fraction of a
    // nanosecond, so times in quarters of a millisecond come through exactly, which the exact
    // comparisons in the Pairing tests need.
    frame.ns = static_cast<std::int64_t>(at_ms * 1e6);
    frame.source = unit;
    frame.source_port = 40000;
    // The discovery request (command 0, xid 0) is broadcast, the others go straight to the
    // station. The pairing therefore has to count a frame not addressed to the station as a
    // request to it, or good_round() would be one request short for each unit.
    frame.destination = xid == 0 && command == 0 ? "255.255.255.255" : kStation;
    frame.destination_port = 8000;
    frame.command = command;
    frame.xid = xid;
    frame.length = 8;
    return frame;
}

// The station's reply to unit at at_ms.
WireFrame reply(double at_ms, const std::string& unit, int command, int xid,
                const std::string& text = "") {
    WireFrame frame;
    frame.ns = static_cast<std::int64_t>(at_ms * 1e6);
    frame.source = kStation;
    frame.source_port = 8000;
    frame.destination = unit;
    // Replies go to port 8000 although the requests came from port 40000, so a reply cannot be
    // matched to its request by port. Unit, command and xid have to do it.
    frame.destination_port = 8000;
    frame.command = command;
    frame.xid = xid;
    frame.length = 12;
    frame.text = text;
    return frame;
}

// The factory sequence's 14 requests of one unit, each answered 1 ms after it
// was sent, starting at start_ms: discovery, three messages, the LED question,
// a message, the version, a message, the time, a message, the MAC, two
// messages and the end marker.
std::vector<WireFrame> sequence_frames(double start_ms, const std::string& unit,
                                       const std::string& mac) {
    // The index is the xid. Command 7 stands here nine times, the same number as
    // passing_messages() returns; a kill round compares the two, so they must change together.
    const int commands[] = {0, 7, 7, 7, 6, 7, 5, 7, 1, 7, 4, 7, 7, 7};
    std::vector<WireFrame> frames;
    for (int xid = 0; xid < 14; ++xid) {
        // A request every 2 ms with its reply 1 ms later: xid 13 is sent at start_ms + 26 and
        // answered at start_ms + 27. In the list, request xid sits at index 2 * xid and its reply
        // right after it, which the drop_frame() calls count on.
        const double at = start_ms + 2 * xid;
        frames.push_back(request(at, unit, commands[xid], xid));
        frames.push_back(reply(at + 1, unit, commands[xid], xid, commands[xid] == 4 ? mac : ""));
    }
    return frames;
}

// The messages a passing run's record holds: 9.
nlohmann::json passing_messages() {
    nlohmann::json messages = nlohmann::json::array();
    // One message for each command 7 in sequence_frames(). The check of a kill round counts status
    // messages answered on the wire against this array, so a shorter one reads as a lost message.
    for (int i = 0; i < 9; ++i)
        messages.push_back({{"status", i == 0 ? 1 : 0}, {"text", "step " + std::to_string(i)}});
    return messages;
}

// A round of two units that both passed, as the bench and the station report it.
RoundOutput good_round() {
    // nlohmann::json makes an object of a brace list only when each element is a pair starting
    // with a string, and an array otherwise. That is why "units" holds an array of two objects
    // here, and why an added or dropped brace can change the shape without a compile error.
    nlohmann::json result = {{"units",
                              {{{"bench", {{"appliance_address", "198.18.0.2"}}},
                                {"exit_status", 0},
                                {"eeprom_address", "02:00:5E:00:53:01"},
                                {"program_seconds", 0.2}},
                               {{"bench", {{"appliance_address", "198.18.0.3"}}},
                                {"exit_status", 0},
                                {"eeprom_address", "02:00:5E:00:53:02"},
                                {"program_seconds", 0.3}}}}};
    // The same units and MAC addresses as in result, in the same order. The records last 0.2 s and
    // 0.3 s, which gives units_at_once 0.5 / 0.25 = 2 with the active span from stats.
    nlohmann::json records = {{{"unit", "198.18.0.2"},
                               {"verdict", "PASS"},
                               {"mac_address", "02:00:5E:00:53:01"},
                               {"started_at", "2026-12-21T01:58:27.800Z"},
                               {"ended_at", "2026-12-21T01:58:28.000Z"},
                               {"messages", passing_messages()}},
                              {{"unit", "198.18.0.3"},
                               {"verdict", "PASS"},
                               {"mac_address", "02:00:5E:00:53:02"},
                               {"started_at", "2026-12-21T01:58:27.950Z"},
                               {"ended_at", "2026-12-21T01:58:28.250Z"},
                               {"messages", passing_messages()}}};
    // These counts must fit the capture: 14 requests from each of two units make 28, the one
    // resend is the repeat, and 28 + 1 sends with an answer to each give 29 replies. CPU time is 4
    // + 3 = 7 ms, or 250 us for each of the 28 requests.
    nlohmann::json stats = {{"runs_ended", 2},
                            {"requests", 28},
                            {"repeats", 1},
                            {"replies", 29},
                            {"dropped", 0},
                            {"active_seconds", 0.25},
                            {"wall_seconds", 0.4},
                            {"cpu_user_seconds", 0.004},
                            {"cpu_system_seconds", 0.003}};
    RoundOutput round;
    round.units = 2;
    round.bench_exit = 0;
    round.wall_seconds = 1.5;
    round.result = result;
    round.records = records;
    round.stats = stats;
    round.capture.frames = sequence_frames(0, "198.18.0.2", "02:00:5E:00:53:01");
    // The second unit starts 1 ms after the first, so the two overlap in time and use the same
    // xids. The frames are appended unit by unit, not sorted by time: index 27 is at 27 ms and
    // index 28 at 1 ms.
    for (const WireFrame& frame : sequence_frames(1, "198.18.0.3", "02:00:5E:00:53:02"))
        round.capture.frames.push_back(frame);
    // One resend of 198.18.0.3's time request, answered again.
    round.capture.frames.push_back(request(40, "198.18.0.3", 1, 8));
    // The last frame of the round, at 41 ms; the span over several stations' wires is worked out
    // from it. The first send of this request was at 17 ms and its first reply at 18 ms, so this
    // second reply must not change the reply time.
    round.capture.frames.push_back(reply(41, "198.18.0.3", 1, 8));
    round.capture.ended = true;
    // The first two lines are summaries and not pool entries; the range 01 to FF has 255
    // addresses, less the two given out. The address lines have to agree with the EEPROM addresses
    // in result for the kill round checks.
    round.pool_listing =
        "pool 02:00:5E:00:53:01-02:00:5E:00:53:FF: 255 addresses, 253 never offered\n"
        "offered 0, programmed 2, failed 0\n"
        "02:00:5E:00:53:01  programmed  198.18.0.2       run 1      offered x  updated y\n"
        "02:00:5E:00:53:02  programmed  198.18.0.3       run 2      offered x  updated y\n";
    return round;
}

// The frames of a round without the one at index.
void drop_frame(RoundOutput& round, std::size_t index) {
    // The index must be below the number of frames. In good_round() index 2 is the first unit's
    // request xid 1 and index 3 the reply to it.
    round.capture.frames.erase(round.capture.frames.begin() + static_cast<std::ptrdiff_t>(index));
}

TEST(RoundProblems, NoneWhenEveryUnitPassedWithItsOwnAddress) {
    // Compared with an empty vector instead of calling empty(), so that a failure prints the
    // problem lines themselves.
    EXPECT_EQ(round_problems(good_round()), std::vector<std::string>{});
}

TEST(RoundProblems, ARunOfOneUnitIsItsOwnEntry) {
    RoundOutput round = good_round();
    round.units = 1;
    // With one unit the result is the unit's object itself, without a "units" array. Assigning a
    // part of a json value to the whole works because its assignment operator takes its argument
    // by value: the copy is finished before the old content goes.
    round.result = round.result["units"][0];
    round.records.erase(1);
    // The counts have to follow the smaller round, 14 requests and 14 replies with no resend, or
    // the comparison with the capture would report a difference. active_seconds stays at 0.25,
    // hence 0.8 units at once below.
    round.stats["runs_ended"] = 1;
    round.stats["requests"] = 14;
    round.stats["repeats"] = 0;
    round.stats["replies"] = 14;
    round.capture.frames = sequence_frames(0, "198.18.0.2", "02:00:5E:00:53:01");
    EXPECT_EQ(round_problems(round), std::vector<std::string>{});
    EXPECT_NEAR(round_figures(round).units_at_once, 0.8, 1e-9);  // 0.2 s over 0.25 s
}

// One way to spoil a round, and a part of the line that must then be reported. spoil is a plain
// function pointer, so the lambdas in the tables cannot capture anything. RoundProblemsFound
// applies it to good_round(), KillRoundLost to killed_round().
struct BadRound {
    const char* name;
    void (*spoil)(RoundOutput&);
    const char* problem_part;
};

class RoundProblemsFound : public ::testing::TestWithParam<BadRound> {};

// Each case spoils a fresh round. It is enough that one line contains the expected text: a single
// change may well bring several lines, such as a record under a strange unit's name, which also
// leaves its real unit without one.
TEST_P(RoundProblemsFound, NameWhatIsWrong) {
    RoundOutput round = good_round();
    GetParam().spoil(round);
    std::vector<std::string> problems = round_problems(round);
    ASSERT_FALSE(problems.empty());
    bool named = false;
    for (const std::string& problem : problems)
        named = named || problem.find(GetParam().problem_part) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(problems);
}

// Shown by its name in test output.
void PrintTo(const BadRound& c, std::ostream* out) {
    *out << c.name;
}

// The lambda at the end turns each case's name into the test's name, so names must be unique
// within the table and made of letters, digits and underscores. In the capture cases the expected
// counts come from 29 requests and 29 replies less the one frame dropped.
INSTANTIATE_TEST_SUITE_P(
    Spoilt, RoundProblemsFound,
    ::testing::Values(
        BadRound{"bench_failed", [](RoundOutput& r) { r.bench_exit = 255; },
                 "ftbench exited with 255"},
        BadRound{"no_result", [](RoundOutput& r) { r.result = nullptr; }, "no result from ftbench"},
        BadRound{"unit_failed", [](RoundOutput& r) { r.result["units"][1]["exit_status"] = 255; },
                 "198.18.0.3: factorytest ended with 255"},
        BadRound{"address_twice",
                 [](RoundOutput& r) {
                     // The EEPROM and the record are changed together, so that they still agree
                     // and the clash between the two units is what stands out, not a record with
                     // the wrong MAC.
                     r.result["units"][1]["eeprom_address"] = "02:00:5E:00:53:01";
                     r.records[1]["mac_address"] = "02:00:5E:00:53:01";
                 },
                 "which another unit holds too"},
        BadRound{"record_missing", [](RoundOutput& r) { r.records.erase(1); },
                 "recorded 1 runs, not 2"},
        BadRound{"record_failed", [](RoundOutput& r) { r.records[0]["verdict"] = "FAIL"; },
                 "198.18.0.2: verdict FAIL"},
        BadRound{"record_twice", [](RoundOutput& r) { r.records[1]["unit"] = "198.18.0.2"; },
                 "198.18.0.2: more than one record"},
        BadRound{"record_of_a_stranger",
                 [](RoundOutput& r) { r.records[1]["unit"] = "198.18.0.9"; },
                 "198.18.0.9: a record of no unit"},
        BadRound{"wrong_mac_recorded",
                 [](RoundOutput& r) { r.records[0]["mac_address"] = "02:00:5E:00:53:07"; },
                 "recorded MAC 02:00:5E:00:53:07 but its EEPROM holds 02:00:5E:00:53:01"},
        BadRound{"station_count", [](RoundOutput& r) { r.stats["runs_ended"] = 1; },
                 "count 1 runs ended, not 2"},
        BadRound{"no_capture", [](RoundOutput& r) { r.capture_error = "open x: missing"; },
                 "no capture: open x: missing"},
        BadRound{"capture_lost_a_reply", [](RoundOutput& r) { drop_frame(r, 3); },
                 "the capture holds 28 replies, the station counted 29 sent"},
        BadRound{"capture_lost_a_request", [](RoundOutput& r) { drop_frame(r, 2); },
                 "the capture holds 28 requests, the station counted 29 received"},
        BadRound{"capture_cut_short", [](RoundOutput& r) { r.capture.ended = false; },
                 "the capture has no end line"},
        BadRound{"capture_dropped_in_kernel", [](RoundOutput& r) { r.capture.kernel_drops = 3; },
                 "the capture lost 3 frames in the kernel"},
        BadRound{"request_never_answered",
                 [](RoundOutput& r) {
                     // Dropping the reply to xid 1 alone would also show up as a count that
                     // differs. With the station's replies lowered to 28 as well, the counts
                     // agree, and the pairing of requests with replies has to find it.
                     drop_frame(r, 3);
                     r.stats["replies"] = 28;
                 },
                 "198.18.0.2: request 7 xid 1 (1 sends) never answered on the wire"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoundFigures, DivideByTheStationsActiveSpanAndRequests) {
    Figures f = round_figures(good_round());
    EXPECT_DOUBLE_EQ(f.wall_seconds, 1.5);
    // The bench's share is its wall time less the station's wall_seconds: 1.5 - 0.4 = 1.1.
    EXPECT_DOUBLE_EQ(f.bench_seconds, 1.1);  // 1.5 s in all, 0.4 s of it serving
    EXPECT_DOUBLE_EQ(f.requests, 28);
    EXPECT_DOUBLE_EQ(f.repeats, 1);
    EXPECT_DOUBLE_EQ(f.requests_per_second, 112);  // 28 over 0.25 s
    EXPECT_NEAR(f.cpu_us_per_request, 250, 1e-9);  // 7 ms over 28
    EXPECT_NEAR(f.station_busy, 0.028, 1e-12);     // 7 ms over 250 ms
    EXPECT_NEAR(f.units_at_once, 2.0, 1e-9);       // 0.2 s + 0.3 s of records over 0.25 s
    EXPECT_DOUBLE_EQ(f.reply_p50_ms, 1);           // every reply 1 ms after the first send
    EXPECT_DOUBLE_EQ(f.reply_p99_ms, 1);
    // Also shows that the resent request is timed to its first reply. Were its last reply taken
    // instead, it would count 41 - 17 = 24 ms and become the maximum.
    EXPECT_DOUBLE_EQ(f.reply_max_ms, 1);
    EXPECT_DOUBLE_EQ(f.question_max_ms, 1);
    // Counted from the sends in the capture, while repeats is the station's own count of resends.
    // Both are 1 here because the single resend reached the station.
    EXPECT_DOUBLE_EQ(f.retransmits, 1);
    EXPECT_EQ(f.service_p99_us, -1);  // the station reports none
}

TEST(RoundFigures, TakeTheStationsServiceTimeWhenItReportsOne) {
    RoundOutput round = good_round();
    round.stats["service_time_us"] = {{"count", 28}, {"p50", 80}, {"p99", 900}, {"max", 1500}};
    Figures f = round_figures(round);
    EXPECT_EQ(f.service_p50_us, 80);
    EXPECT_EQ(f.service_p99_us, 900);
    EXPECT_EQ(f.service_max_us, 1500);
    // The expected text ends with the line break, which pins the service times as the last three
    // columns of the row. The widths are part of the text, so a change to the column layout needs
    // a change here. The unspoilt round, without service_time_us, must print dashes in those
    // places.
    std::string table = reply_table({{2, f}});
    EXPECT_NE(table.find("    80    900   1500\n"), std::string::npos) << table;
    EXPECT_NE(reply_table({{2, round_figures(good_round())}}).find("-      -      -\n"),
              std::string::npos);
}

// A table of captures: what the pairing must make of each.
struct PairingCase {
    const char* name;
    std::vector<WireFrame> frames;
    std::vector<double> reply_ms;  // in the order of the requests' first sends
    std::vector<double> question_ms;
    int retransmits;
    int unanswered;
    int orphan_replies;
    int over_answered;
    const char* problem_part;  // in one of pairing_problems; "" for none at all
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PairingCase. Without it a failed case would be printed as the raw bytes of the struct.
void PrintTo(const PairingCase& c, std::ostream* out) {
    *out << c.name;
}

class Pairing : public ::testing::TestWithParam<PairingCase> {};

TEST_P(Pairing, TimesEachRequestFromItsFirstSendToItsFirstReply) {
    const PairingCase& c = GetParam();
    ReplyPairing pairing = pair_replies(c.frames, kStation);
    // Vectors of doubles compared for exact equality, order included. The times in the table are
    // chosen so that their differences come out exact, such as 1010.25 - 10 = 1000.25.
    EXPECT_EQ(pairing.reply_ms, c.reply_ms) << c.name;
    EXPECT_EQ(pairing.question_ms, c.question_ms) << c.name;
    EXPECT_EQ(pairing.retransmits, c.retransmits) << c.name;
    EXPECT_EQ(pairing.unanswered, c.unanswered) << c.name;
    EXPECT_EQ(pairing.orphan_replies, c.orphan_replies) << c.name;
    EXPECT_EQ(pairing.over_answered, c.over_answered) << c.name;
    std::vector<std::string> problems = pairing_problems(pairing);
    // An empty problem_part asks for no problem line whatever, which is stricter than the other
    // branch: there one line containing the text is enough, and further lines are let through.
    if (std::string(c.problem_part).empty()) {
        EXPECT_EQ(problems, std::vector<std::string>{}) << c.name;
    } else {
        bool named = false;
        for (const std::string& problem : problems)
            named = named || problem.find(c.problem_part) != std::string::npos;
        EXPECT_TRUE(named) << c.name << ": " << ::testing::PrintToString(problems);
    }
}

const char* const kUnitA = "198.18.0.2";
const char* const kUnitB = "198.18.0.3";

// The times follow from the frames. In the resend case two sends and two replies balance, so
// nothing is over-answered and the time runs from 10 to 1010.25. With two units, A's 14 - 10 = 4
// comes before B's 12 - 11 = 1 because A sent first, although B was answered first. The operator
// question's 510 - 10 = 500 ms goes to its own list and leaves reply_ms alone. A reply with
// another command counts twice, as an orphan and as a request left unanswered.
INSTANTIATE_TEST_SUITE_P(
    Captures, Pairing,
    ::testing::Values(
        PairingCase{"one_request_one_reply",
                    {request(10, kUnitA, 7, 1), reply(10.5, kUnitA, 7, 1)},
                    {0.5},
                    {},
                    0,
                    0,
                    0,
                    0,
                    ""},
        PairingCase{"a_resend_counts_from_the_first_send",
                    {request(10, kUnitA, 7, 1), request(1010, kUnitA, 7, 1),
                     reply(1010.25, kUnitA, 7, 1), reply(1010.5, kUnitA, 7, 1)},
                    {1000.25},
                    {},
                    1,
                    0,
                    0,
                    0,
                    ""},
        PairingCase{"a_reply_lost_leaves_the_request_unanswered",
                    {request(10, kUnitA, 7, 1), request(20, kUnitA, 7, 2), reply(21, kUnitA, 7, 2)},
                    {1},
                    {},
                    0,
                    1,
                    0,
                    0,
                    "198.18.0.2: request 7 xid 1 (1 sends) never answered"},
        PairingCase{"two_units_with_the_same_xid_apart",
                    {request(10, kUnitA, 7, 5), request(11, kUnitB, 7, 5), reply(12, kUnitB, 7, 5),
                     reply(14, kUnitA, 7, 5)},
                    {4, 1},
                    {},
                    0,
                    0,
                    0,
                    0,
                    ""},
        PairingCase{"the_operator_question_apart",
                    {request(10, kUnitA, wire::message_box, 4), request(11, kUnitA, 7, 5),
                     reply(12, kUnitA, 7, 5), reply(510, kUnitA, wire::message_box, 4)},
                    {1},
                    {500},
                    0,
                    0,
                    0,
                    0,
                    ""},
        PairingCase{"a_reply_to_another_command_is_no_answer",
                    {request(10, kUnitA, 7, 5), reply(11, kUnitA, 5, 5)},
                    {},
                    {},
                    0,
                    1,
                    1,
                    0,
                    "198.18.0.2: request 7 xid 5 (1 sends) never answered"},
        PairingCase{"a_reply_before_its_request_answers_nothing",
                    {reply(9, kUnitA, 7, 5), request(10, kUnitA, 7, 5), reply(11, kUnitA, 7, 5)},
                    {1},
                    {},
                    0,
                    0,
                    1,
                    0,
                    "1 replies on the wire answer no request"},
        PairingCase{"more_replies_than_sends",
                    {request(10, kUnitA, 7, 5), reply(11, kUnitA, 7, 5), reply(12, kUnitA, 7, 5)},
                    {1},
                    {},
                    0,
                    0,
                    0,
                    1,
                    "answered 2 times for 1 sends"}),
    [](const auto& info) { return std::string(info.param.name); });

// A reply to another command leaves the request unanswered and answers nothing.
TEST(PairingProblems, NameTheUnansweredAndTheOrphanTogether) {
    ReplyPairing pairing =
        pair_replies({request(10, kUnitA, 7, 5), reply(11, kUnitA, 5, 5)}, kStation);
    EXPECT_EQ(pairing_problems(pairing).size(), 2u);
}

struct PercentileCase {
    std::vector<double> values;
    double p;
    double expected;
};

class Percentile : public ::testing::TestWithParam<PercentileCase> {};

// Nearest rank: the value at place p / 100 * n, rounded up, counting from 1 in ascending order.
// The result is thus one of the values given, with nothing interpolated between two of them.
TEST_P(Percentile, IsTheNearestRank) {
    EXPECT_DOUBLE_EQ(percentile(GetParam().values, GetParam().p), GetParam().expected);
}

void PrintTo(const PercentileCase& c, std::ostream* out) {
    *out << "p" << c.p << " of {" << values_text(c.values, ", ") << "}";
}

// Counts down from n to 1, so that a percentile taken without putting the values in order first
// would come out wrong.
std::vector<double> one_to(int n) {
    std::vector<double> values;
    for (int i = n; i >= 1; --i)
        values.push_back(i);
    return values;
}

// Worked ranks: for {2, 1} p50 is place 1, the value 1, and p99 is 1.98 rounded up to place 2, the
// value 2. For 1 to 50, p99 is 49.5 rounded up to 50, so with so few values the tail is simply the
// largest. No values give 0.
INSTANTIATE_TEST_SUITE_P(
    Values, Percentile,
    ::testing::Values(PercentileCase{{}, 99, 0}, PercentileCase{{5}, 99, 5},
                      PercentileCase{{2, 1}, 50, 1}, PercentileCase{{2, 1}, 99, 2},
                      PercentileCase{one_to(100), 50, 50}, PercentileCase{one_to(100), 99, 99},
                      PercentileCase{one_to(1000), 99, 990}, PercentileCase{one_to(50), 99, 50},
                      PercentileCase{one_to(100), 100, 100}));

TEST(ReplySpread, GivesTheMiddleTheTailAndTheWorst) {
    ReplySpread spread = reply_spread(one_to(200));
    EXPECT_EQ(spread.count, 200u);
    EXPECT_EQ(spread.p50, 100);
    // 99 percent of 200 values is place 198, so the two slowest lie beyond it and show only in
    // max.
    EXPECT_EQ(spread.p99, 198);
    EXPECT_EQ(spread.max, 200);
}

TEST(ParseCapture, ReadsFramesAndTheEndLine) {
    CaptureFile capture = parse_capture(
        "# a comment\n"
        "frame 1797854926288243385 198.18.0.3 52445 198.18.0.1 8000 4 10 8 -\n"
        "frame 1797854926289094681 198.18.0.1 8000 198.18.0.3 8000 4 10 26 02:00:5E:00:53:01\n"
        "end frames 2 kernel_frames 2 kernel_drops 1\n");
    ASSERT_EQ(capture.frames.size(), 2u);
    // Too large for a double to hold to the last digit, since those are exact only up to 2^53,
    // about 9.0e15. The timestamp has to be read as an integer for this to match.
    EXPECT_EQ(capture.frames[0].ns, 1797854926288243385);
    EXPECT_EQ(capture.frames[0].source, "198.18.0.3");
    EXPECT_EQ(capture.frames[0].source_port, 52445);
    EXPECT_EQ(capture.frames[0].command, 4);
    EXPECT_EQ(capture.frames[0].xid, 10);
    // A "-" in the last column stands for no text and is read as an empty string.
    EXPECT_EQ(capture.frames[0].text, "");
    EXPECT_EQ(capture.frames[1].text, "02:00:5E:00:53:01");
    EXPECT_TRUE(capture.ended);
    EXPECT_EQ(capture.kernel_drops, 1u);
    // A capture without its end line is still parsed and does not throw; ended stays false, and
    // the round's checks then report it as a problem.
    EXPECT_FALSE(parse_capture("frame 1 a 1 b 8000 7 1 8 -\n").ended);
}

TEST(ParseCapture, NamesTheLineItCannotRead) {
    for (const char* text :
         {"frame 1 a 1 b\n", "junk\n", "end frames 3 kernel_frames 3 kernel_drops 0\n"}) {
        try {
            parse_capture(std::string("# header\n") + text);
            // Reached only when parse_capture() did not throw, which is the failure being looked
            // for. An exception of another type is not caught here and fails the test as well.
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("capture line 2"), std::string::npos)
                << error.what();
        }
    }
}

TEST(CaptureProblems, AKilledStationsCountsAreNotComparedButLossesStillCount) {
    RoundOutput round = good_round();
    drop_frame(round, 3);
    ReplyPairing pairing = pair_replies(round.capture.frames, kStation);
    // The capture is now one reply short of the 29 in stats and holds an unanswered request. With
    // the last argument true, for a restarted station, neither is a problem; frames dropped by the
    // kernel still are, as the next check shows.
    EXPECT_EQ(capture_problems(round.capture, pairing, round.stats, true),
              std::vector<std::string>{});
    round.capture.kernel_drops = 1;
    EXPECT_EQ(capture_problems(round.capture, pairing, round.stats, true).size(), 1u);
    EXPECT_EQ(capture_problems(round.capture, pairing, nullptr, false).size(), 2u);
}

// A round of two units with the station killed once: it is the good round
// with a kill, its counts of the last start only.
RoundOutput killed_round() {
    RoundOutput round = good_round();
    round.station_restarted = true;
    round.kills = 1;
    // Replaces the whole object, so the other counts of good_round() are gone. The capture still
    // holds 29 requests and 29 replies, and a kill round must not be judged by comparing those
    // with the 3 here.
    round.stats = {{"requests", 3}, {"replies", 3}};
    return round;
}

TEST(KillRound, NothingLostWhenEveryAnswerIsInTheDatabase) {
    KillCheck check = check_kill_round(killed_round());
    EXPECT_EQ(check.problems, std::vector<std::string>{});
    EXPECT_EQ(check.kills, 1);
    EXPECT_EQ(check.passed, 2);
    EXPECT_EQ(check.addresses_answered, 2);
    // Nine status messages from each of the two units, each answered on the wire and held in its
    // record.
    EXPECT_EQ(check.messages_answered, 18);
}

TEST(KillRound, ARunThatLostARequestToARestartIsCountedNotFailed) {
    RoundOutput round = killed_round();
    round.records[1]["verdict"] = "FAIL";
    // The reason decides how a failed run is taken: this wording counts as a loss to a restart and
    // gives no problem line. Everything the station did answer is still in the record, the pool
    // and the EEPROM, so the other checks stay quiet.
    round.records[1]["verdict_reason"] = "requests never received: xid 7";
    KillCheck check = check_kill_round(round);
    EXPECT_EQ(check.problems, std::vector<std::string>{});
    EXPECT_EQ(check.passed, 1);
    EXPECT_EQ(check.lost_to_restarts, 1);
}

class KillRoundLost : public ::testing::TestWithParam<BadRound> {};

// The same search as in RoundProblemsFound, but on a round with a kill and with
// check_kill_round().
TEST_P(KillRoundLost, NamesWhatWasLost) {
    RoundOutput round = killed_round();
    GetParam().spoil(round);
    std::vector<std::string> problems = check_kill_round(round).problems;
    bool named = false;
    for (const std::string& problem : problems)
        named = named || problem.find(GetParam().problem_part) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(problems);
}

INSTANTIATE_TEST_SUITE_P(
    Spoilt, KillRoundLost,
    ::testing::Values(
        BadRound{"a_message_answered_but_not_recorded",
                 [](RoundOutput& r) { r.records[0]["messages"].erase(8); },
                 "198.18.0.2: 9 status messages answered on the wire, its record holds 8"},
        BadRound{"an_address_answered_but_not_in_the_pool",
                 [](RoundOutput& r) {
                     // The pool loses the first unit's address while its MAC reply stays in the
                     // capture. The EEPROM gets another address and the run becomes a loss to a
                     // restart, so the expected line has to come from comparing the wire with the
                     // pool, not from what the unit holds.
                     r.pool_listing = "02:00:5E:00:53:02  programmed  198.18.0.3  run 2\n";
                     r.result["units"][0]["eeprom_address"] = "00:11:22:33:44:55";
                     r.records[0]["verdict"] = "FAIL";
                     r.records[0]["verdict_reason"] = "requests never received: xid 11";
                 },
                 "198.18.0.2: answered 02:00:5E:00:53:01 on the wire, which the pool does not"},
        BadRound{"one_address_answered_to_two_units",
                 [](RoundOutput& r) {
                     // Only the second unit's MAC reply carries this text. Once changed, both
                     // units were answered the same address on the wire, while their EEPROMs,
                     // records and pool lines still differ.
                     for (WireFrame& frame : r.capture.frames) {
                         if (frame.text == "02:00:5E:00:53:02")
                             frame.text = "02:00:5E:00:53:01";
                     }
                 },
                 "address 02:00:5E:00:53:01 answered on the wire to 198.18.0.2 and to 198.18.0.3"},
        BadRound{"an_eeprom_address_the_pool_does_not_hold",
                 [](RoundOutput& r) {
                     r.pool_listing = "02:00:5E:00:53:02  programmed  198.18.0.3  run 2\n";
                 },
                 "198.18.0.2: its EEPROM holds 02:00:5E:00:53:01, which the pool does not hold"},
        BadRound{"programmed_where_no_unit_holds_it",
                 [](RoundOutput& r) {
                     // A second programmed line for a unit whose EEPROM holds 01. The pool may
                     // call an address programmed only where the unit really holds it.
                     r.pool_listing += "02:00:5E:00:53:03  programmed  198.18.0.2  run 3\n";
                 },
                 "the pool says 02:00:5E:00:53:03 programmed by 198.18.0.2, whose EEPROM holds "
                 "02:00:5E:00:53:01"},
        BadRound{
            "one_address_in_two_eeproms",
            [](RoundOutput& r) { r.result["units"][1]["eeprom_address"] = "02:00:5E:00:53:01"; },
            "address 02:00:5E:00:53:01 is in the EEPROM of 198.18.0.2 198.18.0.3"},
        BadRound{"a_run_failed_otherwise",
                 [](RoundOutput& r) {
                     // A failure with any reason but requests lost to a restart remains a problem,
                     // and the line gives both the verdict and the reason.
                     r.records[1]["verdict"] = "INCOMPLETE";
                     r.records[1]["verdict_reason"] = "went silent";
                 },
                 "198.18.0.3: verdict INCOMPLETE (went silent)"},
        BadRound{"a_record_missing", [](RoundOutput& r) { r.records.erase(1); },
                 "198.18.0.3: no record"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RoundFigures, AnEmptySpanGivesNoRates) {
    RoundOutput round = good_round();
    // Division by a zero span would give infinity; the rates are to be 0 instead.
    round.stats["active_seconds"] = 0;
    Figures f = round_figures(round);
    EXPECT_EQ(f.requests_per_second, 0);
    EXPECT_EQ(f.units_at_once, 0);
}

// good_round() as station name saw it: its two units given the pool's
// addresses first + 1 and first + 2 (01 and 02 for good_round itself), every
// frame at_ms later.
RoundOutput station_round(const std::string& name, int first, double at_ms) {
    RoundOutput round = good_round();
    round.station = name;
    for (int i = 0; i < 2; ++i) {
        char address[32];
        // The last byte in hexadecimal: first = 2 gives 03 and 04, so that a second station's
        // addresses do not meet the 01 and 02 of the first. EEPROM, record and MAC reply are all
        // changed to match, but pool_listing keeps 01 and 02, so a round with another first does
        // not suit check_kill_round().
        std::snprintf(address, sizeof address, "02:00:5E:00:53:%02X", first + i + 1);
        round.result["units"][static_cast<std::size_t>(i)]["eeprom_address"] = address;
        round.records[static_cast<std::size_t>(i)]["mac_address"] = address;
        const std::string unit = i == 0 ? "198.18.0.2" : "198.18.0.3";
        for (WireFrame& frame : round.capture.frames) {
            // Matching on the destination picks the reply to this unit; the request with the same
            // command goes to the station and must keep its empty text.
            if (frame.command == wire::get_mac_address && frame.destination == unit)
                frame.text = address;
        }
    }
    // Every frame moves by the same amount, so reply times stay as they were and only the place of
    // this station's frames in the common span changes.
    for (WireFrame& frame : round.capture.frames)
        frame.ns += static_cast<std::int64_t>(at_ms * 1e6);
    return round;
}

TEST(StationsProblems, NoneWhenEveryStationsUnitsHaveAddressesOfTheirOwn) {
    EXPECT_EQ(stations_problems({station_round("st-1", 0, 0), station_round("st-2", 2, 100)}),
              std::vector<std::string>{});
}

// Unlike BadRound, expected is a whole problem line and not a part of one, so the station's prefix
// and the order of the stations in the line are checked too.
struct SharedBadRound {
    const char* name;
    void (*spoil)(RoundOutput& second);  // st-2's round
    std::string expected;
};

class StationsProblemsFound : public ::testing::TestWithParam<SharedBadRound> {};

TEST_P(StationsProblemsFound, NameTheStationsAndUnits) {
    RoundOutput second = station_round("st-2", 2, 100);
    GetParam().spoil(second);
    const std::vector<std::string> problems =
        stations_problems({station_round("st-1", 0, 0), second});
    bool found = false;
    for (const std::string& problem : problems)
        found = found || problem == GetParam().expected;
    EXPECT_TRUE(found) << "expected \"" << GetParam().expected << "\" among:\n"
                       << ::testing::PrintToString(problems);
}

// In the first two cases st-2 takes an address that st-1 already has, once in an EEPROM and once
// in a record; both holders must be named with their stations. The last two are ordinary problems
// of one round, which must carry the station's name in front.
INSTANTIATE_TEST_SUITE_P(
    Cases, StationsProblemsFound,
    ::testing::Values(
        SharedBadRound{
            "an_address_in_units_of_two_stations",
            [](RoundOutput& r) { r.result["units"][1]["eeprom_address"] = "02:00:5E:00:53:01"; },
            "address 02:00:5E:00:53:01 is in the EEPROM of units of several "
            "stations: st-1 198.18.0.2, st-2 198.18.0.3"},
        SharedBadRound{"an_address_recorded_at_two_stations",
                       [](RoundOutput& r) { r.records[0]["mac_address"] = "02:00:5E:00:53:02"; },
                       "address 02:00:5E:00:53:02 is recorded for units of several stations: "
                       "st-1 198.18.0.3, st-2 198.18.0.2"},
        SharedBadRound{"a_stations_unit_failed",
                       [](RoundOutput& r) { r.result["units"][0]["exit_status"] = 1; },
                       "st-2: 198.18.0.2: factorytest ended with 1"},
        SharedBadRound{"a_reply_missing_from_a_stations_capture",
                       [](RoundOutput& r) { drop_frame(r, 3); },
                       "st-2: 198.18.0.2: request 7 xid 1 (1 sends) never answered on the wire"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StationsFigures, OneStationIsItsRoundWithTheServersCpu) {
    // 5.6 ms of server CPU time over 28 requests is 200 us, added to the station's own 250 us.
    // With one station the rate keeps the station's active span of 0.25 s and not the 41 ms its
    // capture covers.
    const Figures f = stations_figures({good_round()}, 0.0056);
    EXPECT_DOUBLE_EQ(f.requests_per_second, 112);
    EXPECT_DOUBLE_EQ(f.summed_station_requests_per_second, 112);
    EXPECT_NEAR(f.cpu_us_per_request, 250, 1e-9);
    EXPECT_NEAR(f.server_cpu_us_per_request, 200, 1e-9);  // 5.6 ms over 28
    EXPECT_NEAR(f.station_and_server_cpu_us_per_request, 450, 1e-9);
    EXPECT_DOUBLE_EQ(f.stations, 1);
}

TEST(StationsFigures, SeveralStationsSumOverTheSpanOfAllTheirWires) {
    RoundOutput first = station_round("st-1", 0, 0);
    RoundOutput second = station_round("st-2", 2, 100);
    second.stats["service_time_us"] = {{"count", 28}, {"p50", 80}, {"p99", 900}, {"max", 1500}};
    // Index 1 is the reply to the first unit's discovery, moved from 101 ms to 105 ms. That is
    // well before the last frame, so the span of the round stays the same.
    second.capture.frames[1].ns += 4000000;  // its discovery answered 5 ms after it was sent
    const Figures f = stations_figures({first, second}, 0.0112);
    EXPECT_DOUBLE_EQ(f.stations, 2);
    EXPECT_DOUBLE_EQ(f.requests, 56);
    EXPECT_DOUBLE_EQ(f.repeats, 2);
    EXPECT_DOUBLE_EQ(f.retransmits, 2);
    // First frame at 0 ms, the last (st-2's resend answered) at 141 ms.
    EXPECT_NEAR(f.active_seconds, 0.141, 1e-12);
    // About 397 a second, well above the 224 of the next line: the wires span 141 ms together,
    // while each station's own figure divides 28 by its 0.25 s. The two rates use different spans
    // and need not agree.
    EXPECT_NEAR(f.requests_per_second, 56 / 0.141, 1e-9);
    EXPECT_NEAR(f.summed_station_requests_per_second, 224, 1e-9);  // 112 each
    EXPECT_NEAR(f.cpu_us_per_request, 250, 1e-9);                  // 14 ms over 56
    EXPECT_NEAR(f.server_cpu_us_per_request, 200, 1e-9);           // 11.2 ms over 56
    EXPECT_NEAR(f.station_and_server_cpu_us_per_request, 450, 1e-9);
    EXPECT_NEAR(f.station_busy, 0.014 / 0.141, 1e-12);
    EXPECT_NEAR(f.units_at_once, 1.0 / 0.141, 1e-9);  // 0.5 s of records at each station
    EXPECT_DOUBLE_EQ(f.reply_p50_ms, 1);
    EXPECT_DOUBLE_EQ(f.reply_max_ms, 5);      // pooled: st-2's slow discovery reply
    EXPECT_DOUBLE_EQ(f.service_p99_us, 900);  // the larger of the two (st-1 reports none)
    // The stations ran side by side in one bench run, so the wall time is not summed to 3 s.
    EXPECT_DOUBLE_EQ(f.wall_seconds, 1.5);
}

struct MedianCase {
    std::vector<double> values;
    double median;
};

class Median : public ::testing::TestWithParam<MedianCase> {};

TEST_P(Median, IsTheMiddle) {
    // The values reach median_of() unsorted. For {4, 1, 3, 2} the middle two in order are 2 and 3,
    // hence 2.5, and no values give 0.
    EXPECT_DOUBLE_EQ(median_of(GetParam().values), GetParam().median);
}

void PrintTo(const MedianCase& c, std::ostream* out) {
    *out << "{" << values_text(c.values, ", ") << "} (median " << c.median << ")";
}

INSTANTIATE_TEST_SUITE_P(Values, Median,
                         ::testing::Values(MedianCase{{}, 0}, MedianCase{{4}, 4},
                                           MedianCase{{9, 1, 5}, 5}, MedianCase{{4, 1, 3, 2}, 2.5}),
                         [](const ::testing::TestParamInfo<MedianCase>& info) {
                             // An empty list needs a name of its own. The others read like
                             // "of_9_1_5", which is a valid test name only while the values are
                             // whole and not negative, and unique only while no list is repeated.
                             return info.param.values.empty()
                                        ? std::string("no_values")
                                        : "of_" + values_text(info.param.values, "_");
                         });

TEST(MedianFigures, TakeEachFigureApart) {
    Figures a, b, c;
    a.wall_seconds = 1;
    b.wall_seconds = 3;
    c.wall_seconds = 2;
    a.requests_per_second = 30;
    b.requests_per_second = 10;
    c.requests_per_second = 20;
    // Wall times 1, 3 and 2 give 2, and rates 30, 10 and 20 give 20. A median is taken for each
    // field by itself, so in general the figures of a result need not all come from one round.
    Figures m = median_figures({a, b, c});
    EXPECT_EQ(m.wall_seconds, 2);
    EXPECT_EQ(m.requests_per_second, 20);
}

TEST(FiguresTable, GivesRatiosAgainstTheFirstRow) {
    Figures one, eight;
    one.wall_seconds = 1;
    one.requests_per_second = 100;
    one.cpu_us_per_request = 300;
    eight.wall_seconds = 2;
    eight.requests_per_second = 400;
    eight.cpu_us_per_request = 150;
    std::string table = figures_table({{1, one}, {8, eight}});
    EXPECT_NE(table.find("| 1.00   1.00     1.00\n"), std::string::npos) << table;
    // Ratios in the order wall time, requests per second, CPU time per request: 2 / 1, 400 / 100
    // and 150 / 300. The first row is divided by itself and shows 1.00 throughout.
    EXPECT_NE(table.find("| 2.00   4.00     0.50\n"), std::string::npos) << table;
    // A baseline of 0 has no ratio, so a dash is printed instead of a division by zero.
    EXPECT_EQ(ratio_text(3, 0), "-");
}

}  // namespace
}  // namespace station_load
