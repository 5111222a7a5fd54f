// The appliance's further tests, run one by one by the real factorytest-run on
// the simulated bench against the real station (diaghost) or, where a fault
// of the host is needed, the scripted host: one table row per situation at
// the repair bench, for the native build and for the builds for 32-bit ARM and
// big-endian PowerPC (run by the bench under qemu-user), which must also leave
// the station the native run's record (or send the scripted host its
// datagrams byte for byte).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <utility>

#include "bench_client.h"
#include "host_view.h"
#include "posix/process.h"
#include "system_cases.h"
#include "temp_folder.h"
#include "testkit_programs.h"

namespace systemtests {
namespace {

using nlohmann::json;

// What plays the host: diaghost with options and an answer script, or the
// scripted host with a script.
struct Host {
    // Decides which of the other fields count: options and answers are read only when true. The
    // script is handed to the bench request either way, but a host text set for the station takes
    // its place.
    bool station = true;
    std::vector<std::string> options;  // diaghost options beyond the database
    std::string answers;               // diaghost's answer script
    Keys script;                       // bench-peer's script
};

// The answers become a file given with --answer-script, apart from any --answer among the options.
// station({"--answer", "no"}, "6\n") sets both, with opposite answers, so that the row shows which
// one was used.
Host station(std::vector<std::string> options = {}, std::string answers = "") {
    return {true, std::move(options), std::move(answers), {}};
}
// Leaves the station's fields empty; request_for then sets no host text, which is what makes
// run_on_bench use its scripted host.
Host scripted(Keys script) {
    return {false, {}, "", std::move(script)};
}

// What a run shows: the bench's result, and the host's view of it (the
// station's record, or the scripted host's log).
struct Seen {
    // A reference, not a copy: the run must outlive the Seen, as it does in OnTheBench, where both
    // live in the test body.
    const BenchRun& run;
    json record;  // the station's record of the run; null with the scripted host
    std::vector<HostMessage> messages;
    std::string out;  // the program's standard output
};

// The rows of kCases fill this by position. A new field belongs at the end with a default, or the
// values of existing rows would move to other fields; for the same reason a row that sets a late
// field spells out those before it.
struct FurtherCase {
    const char* name;
    std::vector<std::string> tests;  // factorytest-run's arguments
    Keys scenario;
    Host host;
    std::vector<HostMessage> messages;  // every status message, the end marker included
    // Runs after the messages have been compared; null when they say enough. An ASSERT inside it
    // leaves only the check, not the whole test.
    std::function<void(const Seen&)> check = nullptr;
    // Which build of factorytest-run is started. The row with a silent host takes short_waits.
    Program program = Program::normal;
    int time_limit = 120;
    std::size_t processes_left = 0;  // still running when the program ended
    // The "Found N patterns" counts are not known before the run: they are left
    // out of messages and compared with the captures by check.
    bool counts_from_captures = false;
    // How much the console holds depends on when its echo is read: a foreign
    // row's console is not compared with its native run's, which runs after
    // it rather than alongside, so that the two do not share the processors.
    bool console_by_timing = false;
};

// GoogleTest finds this by the argument's namespace and prints the row's name in place of the
// struct's raw bytes.
void PrintTo(const FurtherCase& c, std::ostream* out) {
    *out << c.name;
}

// Counts matches that do not overlap, as the search goes on behind each one. The part must not be
// empty: the search would then stay at the same place and not end.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Keeps the order of the calls, on which the checks that index copies and passes rely. The result
// must have a "tools" entry, since operator[] on a const json does not add a missing key.
std::vector<json> calls_of(const json& result, const std::string& tool) {
    std::vector<json> calls;
    for (const auto& call : result["tools"]) {
        if (call.value("tool", "") == tool)
            calls.push_back(call);
    }
    return calls;
}

// The request codes 0x20004604 the button device answered, with their results.
std::vector<json> button_requests(const json& result) {
    // The code is compared as text, in just this spelling. A request still waiting is listed too,
    // with a null result, which expect_never_pressed counts on.
    std::vector<json> requests;
    for (const auto& ioctl : result["ioctls"]) {
        if (ioctl.value("code", "") == "0x20004604")
            requests.push_back(ioctl);
    }
    return requests;
}

// In the order of the record, so that expect_questions compares the sequence as well as the texts.
// A question asked twice appears twice.
std::vector<std::string> question_texts(const json& record) {
    std::vector<std::string> texts;
    for (const auto& question : record["questions"])
        texts.push_back(question.value("text", ""));
    return texts;
}

// ---- LAN echo ----

std::string every_size_printed() {
    // The first number follows the heading without a blank, each number has one after it, and 1469
    // is the last: "Starting Send Test0 1 2 " and so on.
    std::string text = "\nStarting Send Test";
    for (int size = 0; size < 1470; ++size)
        text += std::to_string(size) + " ";
    return text;
}

void expect_every_size(const Seen& seen) {
    // The sizes are searched for as one unbroken piece, so a gap or any other output between them
    // fails. That piece has over 6000 characters, hence the cut in the failure message.
    EXPECT_NE(seen.out.find(every_size_printed()), std::string::npos) << seen.out.substr(0, 400);
}

// The sizes printed end at the failing one.
std::function<void(const Seen&)> expect_sizes_up_to(int last) {
    // For last = 1 the output must hold "Starting Send Test0 1 " but not the same with "2 " added,
    // so the failing size itself is printed and the next is not. The number is captured by value
    // because the check is kept in kCases long after this call.
    return [last](const Seen& seen) {
        std::string printed = "\nStarting Send Test";
        for (int size = 0; size <= last; ++size)
            printed += std::to_string(size) + " ";
        EXPECT_NE(seen.out.find(printed), std::string::npos) << seen.out;
        EXPECT_EQ(seen.out.find(printed + std::to_string(last + 1) + " "), std::string::npos)
            << seen.out;
    };
}

// An empty echo fails at size 0 or 1, once.
void expect_empty_echo_failure(const Seen& seen) {
    // The row lists both texts as maybe(), so that either can be absent; this count is what
    // demands exactly one failure. Status 4 is the failure status on the wire.
    std::size_t failures = 0;
    for (const auto& message : seen.messages) {
        if (message.status == 4) {
            ++failures;
            EXPECT_TRUE(message.text == "Echo packet failed on packet size 0" ||
                        message.text == "Echo packet failed on packet size 1")
                << message.text;
        }
    }
    EXPECT_EQ(failures, 1u) << describe(seen.messages);
}

// ---- Flash ----

const HostMessage kTestingFlash = info("TESTING FLASH.");
const HostMessage kFlashFiles = info("Testing flash at 8 files at 8KB per file.");

// Needs both signs: an empty flash alone would also pass where nothing was ever written, as in
// flash_read_only, which prints no rm.
void expect_flash_emptied(const Seen& seen) {
    EXPECT_EQ(seen.run.result["flash_left"], json::array()) << seen.run.result["flash_left"];
    EXPECT_NE(seen.out.find("\nflash_tests: rm -R /flash/test"), std::string::npos) << seen.out;
}

// The stand-in cp made eight copies, only the named one with a fault.
std::function<void(const Seen&)> expect_copies(int faulty, const char* fault) {
    return [faulty, fault](const Seen& seen) {
        expect_flash_emptied(seen);
        auto copies = calls_of(seen.run.result, "cp");
        // Stops here on a wrong number, because the loop below indexes all eight.
        ASSERT_EQ(copies.size(), 8u) << seen.run.result["tools"];
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(copies[k]["argv"],
                      (json{"cp", "/flash/test/file", "/flash/test/file" + std::to_string(k)}));
            // Works both ways: the faulty copy must carry the key and the other seven must not.
            EXPECT_EQ(copies[k].contains(fault), k == faulty) << copies[k];
        }
        // All eight copies are made before reading starts, but reading ends at the first bad one.
        // With faulty = 5, the lines for file0 to file5 must be there and those for file6 and
        // file7 must not.
        for (int k = 0; k < 8; ++k) {
            const std::string name = "/flash/test/file" + std::to_string(k);
            EXPECT_EQ(seen.out.find("\nRead & verify data from " + name) != std::string::npos,
                      k <= faulty)
                << name;
        }
    };
}

void expect_folder_untouched(const Seen& seen) {
    // The stand-in cp is on PATH (a fault is set), so any copy would be seen.
    EXPECT_TRUE(calls_of(seen.run.result, "cp").empty()) << seen.run.result["tools"];
    // The folder found at the start must survive with its content: a failed mkdir must not lead to
    // the clean-up that removes it. The extra parentheses keep the macro from splitting the braced
    // list at its comma.
    EXPECT_EQ(seen.run.result["flash_left"], (json{"test", "test/left-over"}));
    EXPECT_EQ(seen.out.find("rm -R"), std::string::npos) << seen.out;
    EXPECT_EQ(seen.out.find("create file"), std::string::npos) << seen.out;
}

// ---- Serial ----

const HostMessage kTestingSerial = info("TESTING CONSOLE and ZTU Serial Ports.");
const HostMessage kSerialWaiting =
    info("Serial Port Test: Waiting for data to be sent and received.");
const HostMessage kSerialCompleted = info("Serial port test completed.");
// The length is given because the zero byte belongs to the line: 16 characters, the newline and
// the zero make 18. Built from the literal alone, the string would end before the zero.
const std::string kSerialLine("This is a string\n\0", 18);

// With the loop closed the program stops writing once its line is back, and how many lines it has
// sent by then depends on timing. So the check asks for a first line that is right, a whole number
// of lines, and fewer than the 100 of a run without loopback.
void expect_line_came_back(const Seen& seen) {
    const std::string console = seen.run.result["console"];
    ASSERT_GE(console.size(), kSerialLine.size());
    EXPECT_EQ(console.substr(0, kSerialLine.size()), kSerialLine);
    EXPECT_LT(console.size(), 100 * kSerialLine.size()) << "the parent kept writing";
    EXPECT_EQ(console.size() % kSerialLine.size(), 0u);
}

void expect_hundred_writes(const Seen& seen) {
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += kSerialLine;
    // Compares all 1800 bytes, zero bytes included, so one write too many or too few fails.
    EXPECT_EQ(seen.run.result["console"], hundred);
}

// ---- Reset button ----

const HostMessage kPressReset = info("PRESS THE RESET BUTTON.");
// Printed again and again while the test waits; counting it tells how long the wait lasted.
const std::string kWaitingLine = "\n Waiting for reset button.";

// The line count is held only between 1 and 29, as it depends on timing. 30 is the count of a wait
// that ran to its end, see expect_never_pressed.
void expect_pressed_after_two(const Seen& seen) {
    const std::size_t lines = count_of(seen.out, kWaitingLine);
    EXPECT_GE(lines, 1u) << seen.out;
    EXPECT_LT(lines, 30u) << seen.out;
    auto requests = button_requests(seen.run.result);
    // One request for the whole wait: the button is not polled with a new ioctl per printed line.
    // The ASSERT also guards the index below.
    ASSERT_EQ(requests.size(), 1u) << seen.run.result["ioctls"];
    EXPECT_EQ(requests[0]["node"], "/dev/fpga");
    EXPECT_EQ(requests[0]["result"], 0);
}

void expect_never_pressed(const Seen& seen) {
    EXPECT_EQ(count_of(seen.out, kWaitingLine), 30u) << seen.out;
    auto requests = button_requests(seen.run.result);
    ASSERT_EQ(requests.size(), 1u) << seen.run.result["ioctls"];
    // A JSON null means that the call had not returned when the program ended. A result of 0 or -1
    // here would mean that the button was reported or the request failed.
    EXPECT_EQ(requests[0]["result"], nullptr) << "the watcher's request should still wait";
    // The watcher is left waiting, as on the appliance.
    ASSERT_EQ(seen.run.result["processes_left"].size(), 1u);
    EXPECT_NE(seen.run.result["processes_left"][0].value("cmdline", "").find("factorytest-run"),
              std::string::npos)
        << seen.run.result["processes_left"];
}

void expect_request_failed(const Seen& seen) {
    EXPECT_NE(seen.out.find("\nioctl failed -1 \n "), std::string::npos) << seen.out;
    // No lower bound here, unlike expect_pressed_after_two: the request may fail before the first
    // waiting line is printed.
    EXPECT_LT(count_of(seen.out, kWaitingLine), 30u);
    auto requests = button_requests(seen.run.result);
    ASSERT_EQ(requests.size(), 1u) << seen.run.result["ioctls"];
    EXPECT_EQ(requests[0]["result"], -1);
    EXPECT_EQ(requests[0]["error"], "EIO");
}

// ---- USB, memory ----

const HostMessage kTestingUsb = info("TESTING USB PORT.");
// Sent for one device and for three as well: of the counts in the rows only exactly two passes.
const HostMessage kNoUsb = failure("Failed to find USB devices.");

// ---- Video ----

const HostMessage kVideo800 = info("Testing video at 800x600 resolution.");
const HostMessage kVideoDefault = info("Testing video at monitors default resolution.");
// The limit itself passes: the rows have 4999 matches fail with this message and 5000 go without
// it.
const HostMessage kTooFew = failure("Video pattern failed. Expecting 5000 patterns minimum.");
const char kPictureQuestion[] = "Does Picture Quality of the Screen Look Right?";
// Put to the operator after the answer 7 to the picture question. It is compared letter by letter,
// spelling included.
const char kPictureFailure[] = "Screen Picture Qualality Failure.";

// The count is signed because the program reports -1 when the dump is empty or was not made.
HostMessage found(long long count) {
    return info("Found " + std::to_string(count) + " patterns");
}

// Both passes started the service once, at the resolutions asked for, and
// stopped it; the dumps were deleted after analysis (an empty one is not
// read, so the last pass's is left).
std::function<void(const Seen&)> expect_two_captures(const char* source, int bar_width,
                                                     bool dump_left = false) {
    // The source is "screen" when the capture was drawn from the station's own screen, and
    // "scenario" when the bar width came from the scenario because the scripted host shows none.
    // It is captured as a pointer, so it must be a literal.
    return [source, bar_width, dump_left](const Seen& seen) {
        auto services = calls_of(seen.run.result, "vps");
        ASSERT_EQ(services.size(), 2u) << seen.run.result["tools"];
        // The first pass asks for 800x600; the second takes the monitor's default, which is
        // 1024x768 on the bench.
        const int sizes[2][2] = {{800, 600}, {1024, 768}};
        for (int pass = 0; pass < 2; ++pass) {
            const json& call = services[pass];
            EXPECT_EQ(call["argv"], (json{"vps", "d"}));
            EXPECT_EQ(call["source"], source) << call;
            EXPECT_EQ(call["bar_width"], bar_width) << call;
            EXPECT_EQ(call["stopped_by"], "SIGTERM") << call;
            // Only a capture from the screen is checked for its size. Making a std::string
            // compares the characters; == on two pointers would compare addresses.
            if (std::string(source) == "screen") {
                EXPECT_EQ(call["width"], sizes[pass][0]) << call;
                EXPECT_EQ(call["height"], sizes[pass][1]) << call;
            }
        }
        const json tmp = seen.run.result["tmp_left"];
        // Checked in both directions: a dump that stays when it should be gone fails, and so does
        // one missing when dump_left is set, as for video_empty_dump.
        EXPECT_EQ(std::find(tmp.begin(), tmp.end(), "viddump.dat") != tmp.end(), dump_left) << tmp;
    };
}

// The counts the program reports are the ones the capture holds.
void expect_counts_of_the_captures(const Seen& seen) {
    // For noisy captures, whose number of matches is not known beforehand: the bench's own count
    // for each vps call is the measure. The first "Found" message belongs to the first call and
    // the second to the second.
    auto services = calls_of(seen.run.result, "vps");
    ASSERT_EQ(services.size(), 2u);
    std::vector<long long> reported;
    const std::regex found_text("Found (-?[0-9]+) patterns");
    for (const auto& message : seen.messages) {
        std::smatch match;
        // The whole text must fit the pattern, so the "Testing video" and "Video pattern failed"
        // messages are passed over.
        if (std::regex_match(message.text, match, found_text))
            reported.push_back(std::stoll(match[1]));
    }
    ASSERT_EQ(reported.size(), 2u) << describe(seen.messages);
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(reported[pass], services[pass]["matches"].get<long long>());
        // The row expects the "failed" message in both passes, which would be wrong had the noise
        // happened to hold 5000 matches or more.
        EXPECT_LT(reported[pass], 5000);
    }
}

std::function<void(const Seen&)> expect_questions(std::vector<std::string> texts) {
    return [texts = std::move(texts)](const Seen& seen) {
        // The scripted host leaves no record, so the check passes without looking. A row with that
        // host has to read the questions from host_log itself, as
        // video_operator_answers_7_scripted_host does.
        if (seen.record.is_null())
            return;
        EXPECT_EQ(question_texts(seen.record), texts) << seen.record["questions"];
    };
}

// Runs the second check even when an ASSERT ended the first, since that returns only from the
// first function.
std::function<void(const Seen&)> both(std::function<void(const Seen&)> first,
                                      std::function<void(const Seen&)> second) {
    return [first = std::move(first), second = std::move(second)](const Seen& seen) {
        first(seen);
        second(seen);
    };
}

const std::vector<std::string> kOneQuestion = {kPictureQuestion};

// Must stay below the constants it copies: objects of one source file are initialised from top to
// bottom, and a row placed above kTestingFlash, say, would copy it before it was built. Each row
// runs three times, once per processor.
const FurtherCase kCases[] = {
    // LAN echo.
    {"lan_echo_correct",
     {"lan"},
     {},
     station(),
     {info("TESTING LAN ECHO PACKETS"), info("ECHO PACKET TEST PASSED"), kEnd},
     expect_every_size},
    {"lan_echo_first_byte_damaged_scripted_host",
     {"lan"},
     {},
     scripted({{"echo", "damage-first"}}),
     {info("TESTING LAN ECHO PACKETS"), failure("Echo packet failed on packet size 1"), kEnd},
     expect_sizes_up_to(1)},
    {"lan_echo_empty_scripted_host",
     {"lan"},
     {},
     scripted({{"echo", "empty"}}),
     {info("TESTING LAN ECHO PACKETS"), maybe(failure("Echo packet failed on packet size 0")),
      maybe(failure("Echo packet failed on packet size 1")), kEnd},
     expect_empty_echo_failure},
    {"lan_echo_host_silent",
     {"lan"},
     {},
     scripted({{"echo", "silent"}}),
     {info("TESTING LAN ECHO PACKETS"), failure("Echo packet failed on packet size 0"), kEnd},
     expect_sizes_up_to(0),
     Program::short_waits},

    // Flash.
    {"flash_passes",
     {"flash"},
     {},
     station(),
     {kTestingFlash, kFlashFiles, kEnd},
     [](const Seen& seen) {
         expect_flash_emptied(seen);
         for (int k = 0; k < 8; ++k) {
             EXPECT_NE(
                 seen.out.find("\nRead & verify data from /flash/test/file" + std::to_string(k)),
                 std::string::npos);
         }
     }},
    {"flash_test_folder_exists",
     {"flash"},
     {{"flash", "has-test-folder"}, {"flash_damage", "5:3"}},
     station(),
     {kTestingFlash, failure("Unable to create /flash/test directory."), kEnd},
     expect_folder_untouched},
    {"flash_missing",
     {"flash"},
     {{"flash", "missing"}},
     station(),
     {kTestingFlash, failure("Unable to create /flash/test directory."), kEnd},
     [](const Seen& seen) { EXPECT_EQ(seen.out.find("rm -R"), std::string::npos) << seen.out; }},
    {"flash_read_only",
     {"flash"},
     {{"flash", "readonly"}},
     station(),
     {kTestingFlash, failure("Unable to create /flash/test directory."), kEnd},
     [](const Seen& seen) {
         // Nothing could be created, so nothing is left and there is nothing to remove.
         EXPECT_EQ(seen.run.result["flash_left"], json::array());
         EXPECT_EQ(seen.out.find("rm -R"), std::string::npos) << seen.out;
     }},
    {"flash_copy_five_damaged_in_block_three",
     {"flash"},
     {{"flash_damage", "5:3"}},
     station(),
     {kTestingFlash, kFlashFiles,
      failure("Data read doesn't match data written in block 3, file: /flash/test/file5, "
              "function=validate_rwfile"),
      kEnd},
     expect_copies(5, "damaged_offset")},
    {"flash_copy_five_one_byte_short",
     {"flash"},
     {{"flash_short", "5"}},
     station(),
     {kTestingFlash, kFlashFiles,
      failure("Unable to write bytes to flash.  file=/flash/test/file5, rc=1023, "
              "function=validate_rwfile"),
      kEnd},
     expect_copies(5, "shortened_to")},

    // Serial.
    {"serial_with_loopback",
     {"serial"},
     {{"console", "loopback"}},
     station(),
     {kTestingSerial, kSerialWaiting, kSerialCompleted, kEnd},
     expect_line_came_back,
     Program::normal,
     120,
     0,
     false,
     true},
    {"serial_without_loopback",
     {"serial"},
     {{"console", "none"}},
     station(),
     {kTestingSerial, kSerialWaiting, failure("Serial Port Test failed to receive data."),
      kSerialCompleted, kEnd},
     expect_hundred_writes},

    // Reset button.
    {"reset_pressed_after_two_seconds",
     {"reset"},
     {{"button", "after:2"}},
     station(),
     {kPressReset, kEnd},
     expect_pressed_after_two},
    {"reset_never_pressed",
     {"reset"},
     {{"button", "never"}},
     station(),
     {kPressReset, failure("RESET BUTTON FAILED"), kEnd},
     expect_never_pressed,
     Program::normal,
     120,
     1},
    {"reset_request_fails",
     {"reset"},
     {{"button", "fail"}},
     station(),
     {kPressReset, failure("RESET BUTTON IOCTL FAILED"), kEnd},
     expect_request_failed},

    // USB and memory.
    {"usb_one", {"usb"}, {}, station({"--usb-count", "1"}), {kTestingUsb, kNoUsb, kEnd}},
    {"usb_two", {"usb"}, {}, station({"--usb-count", "2"}), {kTestingUsb, kEnd}},
    {"usb_three", {"usb"}, {}, station({"--usb-count", "3"}), {kTestingUsb, kNoUsb, kEnd}},
    {"memory", {"memory"}, {}, station(), {info("TESTING MEMORY."), kEnd}},

    // Video.
    {"video_bars_match",
     {"video"},
     {},
     station({"--answer", "yes"}),
     {kVideo800, kVideoDefault, kEnd},
     both(expect_two_captures("screen", 4), expect_questions(kOneQuestion))},
    {"video_bars_widest",
     {"video"},
     {},
     station({"--answer", "yes", "--bar-width", "21"}),
     {kVideo800, kVideoDefault, kEnd},
     expect_two_captures("screen", 21)},
    {"video_bars_scripted_host",
     {"video"},
     {{"bar_width", "7"}},
     scripted({{"bars", "7"}, {"message_box", "6"}}),
     {kVideo800, kVideoDefault, kEnd},
     expect_two_captures("scenario", 7)},
    {"video_4999_matches",
     {"video"},
     {{"video", "count:4999"}},
     station({"--answer", "yes"}),
     {kVideo800, found(4999), kTooFew, kVideoDefault, found(4999), kTooFew, kEnd},
     expect_two_captures("screen", 4)},
    {"video_5000_matches",
     {"video"},
     {{"video", "count:5000"}},
     station({"--answer", "yes"}),
     {kVideo800, kVideoDefault, kEnd},
     expect_two_captures("screen", 4)},
    {"video_noisy",
     {"video"},
     {{"video", "noisy"}},
     station({"--answer", "yes"}),
     {kVideo800, kTooFew, kVideoDefault, kTooFew, kEnd},
     expect_counts_of_the_captures,
     Program::normal,
     120,
     0,
     true},
    {"video_wrong_colours",
     {"video"},
     {{"video", "wrong-colours"}},
     station({"--answer", "yes"}),
     {kVideo800, found(0), kTooFew, kVideoDefault, found(0), kTooFew, kEnd}},
    {"video_black_screen",
     {"video"},
     {{"video", "none"}},
     station({"--answer", "yes"}),
     {kVideo800, found(0), kTooFew, kVideoDefault, found(0), kTooFew, kEnd}},
    {"video_empty_dump",
     {"video"},
     {{"video", "empty"}},
     station({"--answer", "yes"}),
     {kVideo800, found(-1), kTooFew, kVideoDefault, found(-1), kTooFew, kEnd},
     expect_two_captures("screen", 4, true)},
    {"video_no_dump",
     {"video"},
     {{"video", "no-dump"}},
     station({"--answer", "yes"}),
     {kVideo800, found(-1), kTooFew, kVideoDefault, found(-1), kTooFew, kEnd},
     expect_two_captures("screen", 4),
     Program::normal,
     180},
    {"video_operator_answers_6",
     {"video"},
     {},
     station({"--answer", "no"}, "6\n"),
     {kVideo800, kVideoDefault, kEnd},
     expect_questions(kOneQuestion)},
    {"video_operator_answers_7",
     {"video"},
     {},
     station({"--answer", "yes"}, "7\n"),
     {kVideo800, kVideoDefault, kEnd},
     expect_questions({kPictureQuestion, kPictureFailure})},
    {"video_operator_answers_7_scripted_host",
     {"video"},
     {{"bar_width", "4"}},
     scripted({{"bars", "4"}, {"message_box", "7,6"}}),
     {kVideo800, kVideoDefault, kEnd},
     [](const Seen& seen) {
         std::vector<std::string> asked;
         for (const auto& entry : seen.run.host_log) {
             // Command 6 carries a question. An entry marked duplicate is a resend of one already
             // logged and is skipped, or a slow answer would make one question count twice.
             if (entry.value("command", -1) == 6 && !entry.value("duplicate", false))
                 asked.push_back(entry.value("text", ""));
         }
         // The script answers "7,6": the 7 brings up the second question, and the 6 ends the
         // asking.
         EXPECT_EQ(asked, (std::vector<std::string>{kPictureQuestion, kPictureFailure}));
     }},

    // Several tests in one run, in the order given.
    {"usb_then_memory",
     {"usb", "memory"},
     {},
     station(),
     {kTestingUsb, info("TESTING MEMORY."), kEnd}},
};

std::vector<HostMessage> found_removed(const std::vector<HostMessage>& messages) {
    std::vector<HostMessage> kept;
    for (const auto& message : messages) {
        // True unless the text starts with "Found ". Only the messages seen are filtered, so a row
        // with counts_from_captures must not list any found() itself.
        if (message.text.rfind("Found ", 0) != 0)
            kept.push_back(message);
    }
    return kept;
}

// Brings the station's record into the form that host_messages gives for the scripted host, so one
// comparison serves both. A missing status becomes -1 and then shows up as a mismatch.
std::vector<HostMessage> record_messages(const json& record) {
    std::vector<HostMessage> messages;
    for (const auto& message : record["messages"])
        messages.push_back({message.value("status", -1), message.value("text", ""), false});
    return messages;
}

class FurtherTests : public testing::TestWithParam<std::tuple<FurtherCase, Processor>> {};

// The case's bench request with the build of factorytest-run for processor,
// the station's database (when the station plays the host) in folder.
BenchRequest request_for(const FurtherCase& c, Processor processor, const std::string& folder) {
    // The same path is used by station_record to read the run back.
    const std::string db = folder + "/station.db";
    BenchRequest request;
    request.program = program_path(processor, c.program, true);
    request.program_args = c.tests;
    request.scenario = key_file(c.scenario);
    request.script = key_file(c.host.script);
    request.time_limit = c.time_limit;
    if (c.host.station) {
        // One run is what station_record insists on finding in the database. Setting host at all
        // is what puts diaghost in the place of the scripted host.
        request.host = std::string(programs::diaghost) + " --db " + db +
                       " --colour never --runs 1 --screen-file {screen}";
        if (!c.host.answers.empty()) {
            // The stream is a temporary and closes at the end of this statement, so the file is
            // complete before the bench starts diaghost.
            std::ofstream(folder + "/answers") << c.host.answers;
            request.host += " --answer-script " + folder + "/answers";
        }
        for (const auto& option : c.host.options)
            request.host += " " + option;
    }
    return request;
}

// The station's record of the one run in the database in folder.
json station_record(const std::string& folder) {
    // To be called once the bench run is over. The report goes to standard output, where it is
    // parsed; reading it this way also puts diaghost's own report command to the test.
    const os::ProcessOutput report = os::run_process(
        {programs::diaghost, "report", "--db", folder + "/station.db", "--json", "-"});
    EXPECT_EQ(report.status, 0) << report.err;
    // With exceptions turned off, output that is not JSON gives a discarded value, which is no
    // array, and so ends as a failed expectation with the text shown.
    const json runs = json::parse(report.out, nullptr, false);
    EXPECT_TRUE(runs.is_array() && runs.size() == 1u) << report.out;
    // Null unless there is exactly one run; the test body then stops at its ASSERT on is_object.
    return runs.is_array() && runs.size() == 1u ? runs[0] : json();
}

TEST_P(FurtherTests, OnTheBench) {
    // The skips come before any folder is made or run started, so a row that cannot run here
    // leaves nothing behind.
    SKIP_UNLESS_THE_BENCH_CAN_RUN();
    const FurtherCase& c = std::get<0>(GetParam());
    const Processor processor = std::get<1>(GetParam());
    SKIP_UNLESS_THE_PROCESSOR_CAN_RUN(processor, c.program, true);

    // A foreign row's native run of the same case, alongside, for comparison.
    testkit::TempFolder native_dir;
    // Declared after native_dir on purpose: it is destroyed first, and the destructor of a future
    // from std::launch::async waits for its task. So the folder outlives the native run even when
    // an ASSERT below leaves the test early.
    std::future<BenchRun> native;
    if (processor != Processor::native) {
        // Deferred means that the run starts only at native.get(), after the foreign one has
        // ended; async starts it now on a thread of its own. The row c is captured by reference
        // and outlives the task, as it belongs to the test's parameter.
        native = std::async(
            c.console_by_timing ? std::launch::deferred : std::launch::async, [&c, &native_dir] {
                return run_on_bench(request_for(c, Processor::native, native_dir.path),
                                    native_dir.path);
            });
    }
    testkit::TempFolder dir;
    const BenchRequest request = request_for(c, processor, dir.path);
    const BenchRun run = run_on_bench(request, dir.path);
    // Stays in force to the end of the test, so failures inside the row's check carry it as well.
    SCOPED_TRACE("run folder " + run.folder + "\nscenario:\n" + *request.scenario +
                 "host: " + (request.host.empty() ? "scripted\n" + *request.script : request.host) +
                 "\nbench said:\n" + run.bench_stderr);
    // The result is null when the bench wrote no file, and everything below reads from it, the
    // second trace included.
    ASSERT_TRUE(run.result.is_object()) << "no result";
    SCOPED_TRACE("program output:\n" + run.result.value("stdout", std::string()).substr(0, 4000));
    // Makes sure that the build asked for was the one that ran; otherwise a foreign row could pass
    // on a native run.
    EXPECT_EQ(run.result["bench"]["processor"],
              processor == Processor::native ? "x86_64" : testkit::processor_name(processor));

    expect_ended_by_itself(run, 0, c.processes_left);

    // The record stays null with the scripted host, which is how expect_questions tells the two
    // hosts apart.
    Seen seen{run, nullptr, {}, run.result.value("stdout", std::string())};
    if (c.host.station) {
        seen.record = station_record(dir.path);
        ASSERT_TRUE(seen.record.is_object());
        seen.messages = record_messages(seen.record);
        // The station must have filed the run under the address the bench gave the appliance.
        EXPECT_EQ(seen.record["unit"], run.result["bench"]["appliance_address"]);
        EXPECT_EQ(run.result["host"]["exit_status"], 0) << run.result["host"];
    } else {
        seen.messages = host_messages(run.host_log);
        for (const auto& entry : run.host_log)
            EXPECT_FALSE(entry.value("malformed", false)) << entry;
    }

    // Only the comparison goes without the counts; the failure message below still prints the full
    // list.
    const std::vector<HostMessage> actual =
        c.counts_from_captures ? found_removed(seen.messages) : seen.messages;
    EXPECT_TRUE(messages_match(c.messages, actual)) << "expected:\n"
                                                    << describe(c.messages) << "got:\n"
                                                    << describe(seen.messages);
    // Runs even if the messages did not match, so one run shows both kinds of failure.
    if (c.check)
        c.check(seen);

    if (processor != Processor::native) {
        // get() waits for the native run, or performs it now if deferred, and rethrows what it
        // threw. It has to come before the native station_record below, as only then is that
        // database complete.
        expect_same_as_native(run, native.get(), c.console_by_timing);
        if (c.host.station) {
            // Times differ from run to run and are left out; whatever else the station recorded
            // must be the same for both builds.
            EXPECT_EQ(record_without_times(seen.record),
                      record_without_times(station_record(native_dir.path)))
                << "the station's record differs from the native run's";
        }
    }
}

// The native rows keep their names; the foreign ones are the same rows again.
INSTANTIATE_TEST_SUITE_P(Cases, FurtherTests,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Processor::native)),
                         row_name<FurtherCase>);
INSTANTIATE_TEST_SUITE_P(Arm, FurtherTests,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Processor::arm)),
                         row_name<FurtherCase>);
// The byte order here is the reverse of the native build's, so a number sent or read without
// conversion shows up in these rows.
INSTANTIATE_TEST_SUITE_P(Ppc, FurtherTests,
                         testing::Combine(testing::ValuesIn(kCases),
                                          testing::Values(Processor::ppc)),
                         row_name<FurtherCase>);

}  // namespace
}  // namespace systemtests
