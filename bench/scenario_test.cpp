/*
 * Checks the scenario reader and writer from both sides: small texts that must be read, small
 * texts that must be refused, and filled-in scenarios that must survive being written and read
 * again. Two kinds of table row drive the first two parts, and one parameterised test body for
 * each kind hands the row's text to parse_scenario. A row that must be read judges the resulting
 * Scenario with its own predicate; a row that must be refused gives a piece of the expected error
 * message. The remaining tests go through format_scenario and then parse_scenario and compare the
 * result with what they started from. The tests share no state, so their order does not matter.
 */
#include "scenario.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "clock.h"
#include "test_names.h"

namespace bench {
namespace {

// One text that must parse. The check is a function rather than an expected Scenario because
// Scenario has no operator==, and because a row then names only the fields its text is about.
struct GoodCase {
    const char* text;
    // Gets the parsed scenario and returns whether it is as expected. A false shows only as a
    // failed expectation, so the failure message relies on what and text to tell which rule broke.
    std::function<bool(const Scenario&)> holds;
    // Describes the case in failure messages, and also gives the test its name when text is empty,
    // so rows with an empty text in one table need different wording here.
    const char* what;
};

class GoodScenario : public ::testing::TestWithParam<GoodCase> {};

// A ScenarioError is not caught here: GoogleTest reports the escaping exception as a failure of
// this row alone, and the other rows still run.
TEST_P(GoodScenario, IsRead) {
    Scenario s = parse_scenario(GetParam().text);
    EXPECT_TRUE(GetParam().holds(s)) << GetParam().what << " from: " << GetParam().text;
}

using testkit::readable_name;

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as GoodCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const GoodCase& c, std::ostream* out) {
    *out << "\"" << c.text << "\" (" << c.what << ")";
}

// The text as a name; what it checks for an empty text (the defaults).
std::string good_case_name(const ::testing::TestParamInfo<GoodCase>& info) {
    // An empty text has no characters to build a name from. GoogleTest wants the names within one
    // instantiation to be unique, so two rows with the same text cannot stand in the same table
    // unless that text is empty and their descriptions differ.
    return *info.param.text ? readable_name(info.param.text) : readable_name(info.param.what);
}

// Rows for the keys other than loss and drops. A row usually sets a single key to a value other
// than its default, so that a key that is accepted but not stored makes the predicate fail.
INSTANTIATE_TEST_SUITE_P(
    Keys, GoodScenario,
    ::testing::Values(
        GoodCase{"",
                 [](const Scenario& s) {
                     // The values expected for an empty text are the member initialisers of
                     // Scenario, so changing a default in the header means changing it here too.
                     return s.eeprom_address == "00:11:22:33:44:55" && s.web_area &&
                            s.led_mask == 0 && s.button == ButtonKind::never &&
                            s.time_limit == 300 && !s.console_loopback;
                 },
                 "defaults"},
        GoodCase{"eeprom_address = 00:aa:bb:cc:dd:ee",
                 [](const Scenario& s) { return s.eeprom_address == "00:aa:bb:cc:dd:ee"; },
                 "address"},
        GoodCase{"eeprom_address = \"  spaced # not a comment \"",
                 [](const Scenario& s) { return s.eeprom_address == "  spaced # not a comment "; },
                 "quoted value kept literally"},
        GoodCase{"  web_area   =   missing   # the area is gone",
                 [](const Scenario& s) { return !s.web_area; }, "blanks and comment"},
        GoodCase{"# only a comment\n\nsetmymacaddress = empty",
                 [](const Scenario& s) { return s.setmymacaddress == MacTool::empty; },
                 "comment line"},
        GoodCase{"setmymacaddress = none",
                 [](const Scenario& s) { return s.setmymacaddress == MacTool::none; }, "none"},
        GoodCase{"firmware_version = none",
                 [](const Scenario& s) { return !s.firmware_version.has_value(); }, "no version"},
        GoodCase{"firmware_version = \"1.2.3 \"",
                 [](const Scenario& s) { return s.firmware_version == std::string("1.2.3 "); },
                 "version with a trailing blank"},
        GoodCase{"led_mask = 0xff", [](const Scenario& s) { return s.led_mask == 255; }, "hex"},
        GoodCase{"led_mask = 4294967295",
                 [](const Scenario& s) { return s.led_mask == 0xFFFFFFFFu; }, "decimal"},
        GoodCase{"clock = minute-off", [](const Scenario& s) { return s.clock_minute_off; },
                 "minute-off"},
        GoodCase{"clock_start = 200308091305.00",
                 [](const Scenario& s) {
                     // The digits are year, month, day, hour and minute, then seconds after the
                     // dot: 200308091305.00 is 9 August 2003, 13:05:00, taken as UTC. Testing the
                     // optional first keeps the dereference from touching an empty one.
                     return s.clock_start && iso_utc(*s.clock_start) == "2003-08-09T13:05:00Z";
                 },
                 "clock start"},
        GoodCase{"eeprom_exit = 3", [](const Scenario& s) { return s.eeprom_exit == 3; }, "exit"},
        GoodCase{"address_tool = fail", [](const Scenario& s) { return !s.address_tool_ok; },
                 "address tool"},
        GoodCase{"button = after:5",
                 [](const Scenario& s) {
                     // Both halves of after:5 are checked, since the word goes into button and the
                     // number into button_after_seconds.
                     return s.button == ButtonKind::after && s.button_after_seconds == 5;
                 },
                 "after"},
        GoodCase{"button = fail", [](const Scenario& s) { return s.button == ButtonKind::fail; },
                 "fail"},
        GoodCase{"console = loopback", [](const Scenario& s) { return s.console_loopback; },
                 "loopback"},
        GoodCase{"flash = readonly",
                 [](const Scenario& s) { return s.flash == FlashKind::readonly; }, "readonly"},
        GoodCase{"flash = missing", [](const Scenario& s) { return s.flash == FlashKind::missing; },
                 "missing"},
        GoodCase{"time_limit = 12", [](const Scenario& s) { return s.time_limit == 12; },
                 "time limit"},
        GoodCase{"",
                 [](const Scenario& s) {
                     // Neither optional may be set by default, because wants_copy_faults has to be
                     // false for a scenario that asks for no damaged or short copy.
                     return !s.flash_damage && !s.flash_short && s.video == VideoKind::bars &&
                            s.bar_width == 4 && s.video_width == 1024 && s.video_height == 768 &&
                            !wants_copy_faults(s);
                 },
                 "flash and video defaults"},
        GoodCase{"flash = has-test-folder",
                 [](const Scenario& s) { return s.flash == FlashKind::has_test_folder; },
                 "has-test-folder"},
        GoodCase{"flash_damage = 5:3",
                 [](const Scenario& s) {
                     // The value reads copy:block, so 5:3 means block 3 of copy 5. Two different
                     // numbers are used so that swapping them would be noticed. One fault alone
                     // must be enough for wants_copy_faults, which the flash_short row below
                     // checks for the other key.
                     return s.flash_damage && s.flash_damage->copy == 5 &&
                            s.flash_damage->block == 3 && wants_copy_faults(s);
                 },
                 "damage"},
        GoodCase{"flash_short = 5",
                 [](const Scenario& s) { return s.flash_short == 5 && wants_copy_faults(s); },
                 "short"},
        GoodCase{"video = noisy", [](const Scenario& s) { return s.video == VideoKind::noisy; },
                 "noisy"},
        GoodCase{"video = wrong-colours",
                 [](const Scenario& s) { return s.video == VideoKind::wrong_colours; },
                 "wrong colours"},
        GoodCase{"video = no-dump", [](const Scenario& s) { return s.video == VideoKind::no_dump; },
                 "no dump"},
        GoodCase{"video = none", [](const Scenario& s) { return s.video == VideoKind::none; },
                 "none"},
        GoodCase{"video = empty", [](const Scenario& s) { return s.video == VideoKind::empty; },
                 "empty"},
        GoodCase{
            "video = count:4999",
            [](const Scenario& s) { return s.video == VideoKind::count && s.video_count == 4999; },
            "count"},
        GoodCase{"bar_width = 21", [](const Scenario& s) { return s.bar_width == 21; },
                 "bar width"},
        GoodCase{"video_resolution = 800x600",
                 [](const Scenario& s) { return s.video_width == 800 && s.video_height == 600; },
                 "resolution"}),
    good_case_name);

// The same test body with rows for loss and drop items. The separate prefix keeps these test names
// apart from those of the table above, so a text such as the empty one may occur in both.
INSTANTIATE_TEST_SUITE_P(
    LanFaultKeys, GoodScenario,
    ::testing::Values(
        GoodCase{"",
                 [](const Scenario& s) {
                     return s.loss_to_station == 0 && s.loss_from_station == 0 && s.drops.empty() &&
                            !has_lan_faults(s);
                 },
                 "no LAN faults by default"},
        GoodCase{"loss_to_station = 50\nloss_from_station = 100",
                 [](const Scenario& s) {
                     return s.loss_to_station == 50 && s.loss_from_station == 100 &&
                            has_lan_faults(s);
                 },
                 "loss each way"},
        GoodCase{"loss_to_station = 0", [](const Scenario& s) { return !has_lan_faults(s); },
                 "no loss is no fault"},
        GoodCase{"drop = to_station code:1",
                 [](const Scenario& s) {
                     // The braces follow the declaration order of LanDrop: direction, code,
                     // status, text, first, station, unit. A field added in the middle of the
                     // struct would shift the values in these lists.
                     return s.drops ==
                                std::vector<LanDrop>{{LanDirection::to_station, 1, std::nullopt, "",
                                                      std::nullopt, std::nullopt, std::nullopt}} &&
                            has_lan_faults(s);
                 },
                 "time requests"},
        GoodCase{"drop = to_station code:7 status:4 ; from_station   code:4",
                 [](const Scenario& s) {
                     // Blanks around the semicolon and the run of blanks after from_station must
                     // not matter. The items also have to keep the order in which they were
                     // written, because vectors compare element by element.
                     return s.drops ==
                            std::vector<LanDrop>{{LanDirection::to_station, 7, 4, "", std::nullopt,
                                                  std::nullopt, std::nullopt},
                                                 {LanDirection::from_station, 4, std::nullopt, "",
                                                  std::nullopt, std::nullopt, std::nullopt}};
                 },
                 "two items"},
        GoodCase{"drop = to_station code:7 text:\"LED's OK\"  # the pass message",
                 [](const Scenario& s) {
                     // The blank between the quotes must not end the condition, while the # after
                     // the closing quote still starts a comment. The apostrophe is an ordinary
                     // character.
                     return s.drops.size() == 1 && s.drops[0].text == "LED's OK" &&
                            s.drops[0].code == 7 && !s.drops[0].status;
                 },
                 "text in quotes with a blank"},
        GoodCase{"drop = to_station code:7 text:\"a;b \\\"c\\\\\\x00\\x23\"; "
                 "to_station code:6 text:Are",
                 [](const Scenario& s) {
                     // After the C++ escapes the file text holds \", \\, \x00 and \x23, which the
                     // parser turns into a quote, a backslash, a zero byte and a #. That makes
                     // nine bytes in all, and the length is passed explicitly because the zero
                     // byte would otherwise end the expected string early. The second item shows
                     // that text may also stand without quotes.
                     return s.drops.size() == 2 &&
                            s.drops[0].text == std::string("a;b \"c\\\0#", 9) &&
                            s.drops[1].text == "Are" && s.drops[1].code == 6;
                 },
                 "escapes, and ; inside quotes"},
        GoodCase{"drop = to_station code:2 first:3; from_station first:1000000",
                 [](const Scenario& s) {
                     // 1000000 is the largest count accepted; the error table has 1000001 as the
                     // first one refused. The second item has no code, so first works without any
                     // other condition.
                     return s.drops.size() == 2 && s.drops[0].first == 3L &&
                            s.drops[1].first == kMaxDropFirst && !s.drops[1].code;
                 },
                 "first N"},
        GoodCase{"drop = to_station code:7 status:-2147483648 text:\"0123456789abcdef\"",
                 [](const Scenario& s) {
                     // The lowest 32-bit status and a text of exactly 16 bytes are both still
                     // allowed. The error table holds their neighbours just outside: 2147483648
                     // above the top of the status range, and a text of 17 bytes.
                     return s.drops.size() == 1 && s.drops[0].status == INT32_MIN &&
                            s.drops[0].text.size() == kMaxDropTextBytes;
                 },
                 "extreme status, longest text"},
        GoodCase{"drop = from_station code:0 station:3 unit:0; to_station station:1 unit:199; "
                 "from_station station:2",
                 [](const Scenario& s) {
                     // Unit 0 and code 0 are real conditions and must differ from an absent one,
                     // which is why the third item checks that its unit and code are unset.
                     // Stations 1 to 3 and units 0 and 199 cover the ends of both ranges.
                     return s.drops.size() == 3 && s.drops[0].station == 3 &&
                            s.drops[0].unit == 0 && s.drops[0].code == 0 &&
                            s.drops[1].station == 1 && s.drops[1].unit == kMaxDropUnits - 1 &&
                            s.drops[2].station == 2 && !s.drops[2].unit && !s.drops[2].code;
                 },
                 "a station's and a unit's datagrams"}),
    good_case_name);

// One text that must be refused, with a part of the message that proves it was refused for the
// right reason.
struct BadCase {
    const char* text;
    // Matched as a substring, so a row can ask for just the key or for the line number and wording
    // as well. Rewording an error in the parser breaks the rows that quote it.
    const char* message_part;
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

// Only ScenarioError counts as a refusal. Another exception type, such as one leaking out of a
// number conversion, would escape the handler and fail the test.
TEST_P(BadScenario, IsRefusedNamingTheLine) {
    try {
        parse_scenario(GetParam().text);
        // Reached only when parse_scenario returned normally; without this line a wrongly accepted
        // text would pass unnoticed.
        FAIL() << "accepted: " << GetParam().text;
    } catch (const ScenarioError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message_part), std::string::npos)
            << error.what();
    }
}

void PrintTo(const BadCase& c, std::ostream* out) {
    *out << "\"" << c.text << "\" (refused: " << c.message_part << ")";
}

// The name comes from the text alone, so a text may appear only once within each table of errors.
std::string bad_case_name(const ::testing::TestParamInfo<BadCase>& info) {
    return readable_name(info.param.text);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BadScenario,
    ::testing::Values(BadCase{"colour = blue", "line 1: unknown key colour"},
                      BadCase{"\nweb_area = gone", "line 2: web_area"},
                      BadCase{"just words", "line 1: expected key = value"},
                      BadCase{"= value", "line 1: missing key"},
                      BadCase{"eeprom_address = \"open", "line 1: unterminated quote"},
                      BadCase{"eeprom_address = \"a\" b", "text after the closing quote"},
                      BadCase{"led_mask = -1", "led_mask"},
                      BadCase{"led_mask = 0x100000000", "led_mask"},
                      BadCase{"led_mask = ten", "led_mask"}, BadCase{"clock = slow", "clock"},
                      BadCase{"clock_start = 0308091305", "clock_start"},
                      BadCase{"clock_start = 200302301305.00", "clock_start"},
                      BadCase{"eeprom_exit = 256", "eeprom_exit"},
                      BadCase{"button = after:", "button"}, BadCase{"button = after:x", "button"},
                      BadCase{"button = sometimes", "button"}, BadCase{"console = plug", "console"},
                      BadCase{"flash = wet", "flash"}, BadCase{"time_limit = 0", "time_limit"},
                      BadCase{"flash_damage = 5", "flash_damage"},
                      BadCase{"flash_damage = 5:x", "flash_damage"},
                      BadCase{"flash_damage = -1:3", "flash_damage"},
                      BadCase{"flash_short = five", "flash_short"},
                      BadCase{"video = snow", "video"}, BadCase{"video = count:", "video"},
                      BadCase{"video = count:N", "video"}, BadCase{"bar_width = 0", "bar_width"},
                      BadCase{"video_resolution = 800", "video_resolution"},
                      BadCase{"video_resolution = 0x600", "video_resolution"},
                      BadCase{"video_resolution = 800x5000", "video_resolution"}),
    bad_case_name);

// These rows cover the rules between conditions as well as the single values: the direction comes
// first, no condition is given twice, status needs code 7, and text needs code 6 or 7. A trailing
// semicolon leaves an empty item after it, and so does an empty value. Range rows step just
// outside the limits, such as code 65536, station 4 and unit 200. In quoted text an unknown
// escape, an \x with a single hex digit and a missing closing quote are all refused.
INSTANTIATE_TEST_SUITE_P(
    LanFaultErrors, BadScenario,
    ::testing::Values(
        BadCase{"loss_to_station = 101", "line 1: loss_to_station"},
        BadCase{"loss_to_station = -1", "from 0 to 100"},
        BadCase{"\nloss_from_station = 12.5", "line 2: loss_from_station"},
        BadCase{"loss_from_station = most", "loss_from_station"},
        BadCase{"drop =", "line 1: drop = \"\": item \"\": empty item"},
        BadCase{"drop = to_station code:1;", "empty item"},
        BadCase{"drop = sideways code:1", "expected to_station or from_station"},
        BadCase{"drop = code:1 to_station", "expected to_station or from_station"},
        BadCase{"\n\ndrop = to_station code:x", "line 3: drop"},
        BadCase{"drop = to_station code:65536", "code: expected an integer"},
        BadCase{"drop = to_station code:-1", "code: expected an integer"},
        BadCase{"drop = to_station code:1 code:2", "code given twice"},
        BadCase{"drop = to_station code", "expected NAME:VALUE"},
        BadCase{"drop = to_station colour:red", "unknown condition colour"},
        BadCase{"drop = to_station status:4", "status: needs code:7"},
        BadCase{"drop = to_station code:1 status:4", "status: needs code:7"},
        BadCase{"drop = to_station code:7 status:2147483648", "status:"},
        BadCase{"drop = to_station code:1 text:a", "text: needs code:6 or code:7"},
        BadCase{"drop = to_station code:7 text:\"\"", "text: expected 1 to 16"},
        BadCase{"drop = to_station code:7 text:\"0123456789abcdefg\"",
                "text: expected 1 to 16 bytes"},
        BadCase{"drop = to_station code:7 text:\"open", "text: expected"},
        BadCase{"drop = to_station code:7 text:\"bad\\q\"", "text: expected"},
        BadCase{"drop = to_station code:7 text:\"bad\\x4\"", "text: expected"},
        BadCase{"drop = to_station first:0", "first: expected an integer from 1"},
        BadCase{"drop = to_station first:1000001", "first:"},
        BadCase{"drop = from_station station:4", "station: expected an integer from 1 to 3"},
        BadCase{"drop = from_station station:0", "station: expected an integer"},
        BadCase{"drop = from_station station:2 station:2", "station given twice"},
        BadCase{"drop = from_station unit:200", "unit: expected an integer from 0 to 199"},
        BadCase{"drop = from_station unit:-1", "unit: expected an integer"},
        BadCase{"drop = to_station unit:1 unit:1", "unit given twice"}),
    bad_case_name);

// Each field set here differs from its default, so a key that format_scenario forgot would read
// back as the default and fail. A new field of Scenario needs a line in both halves, since nothing
// compares whole scenarios. Loss and drops have their own test below.
TEST(FormatScenario, ReadsBackTheSame) {
    Scenario s;
    // Written without quotes, the outer blanks would be dropped and the # would start a comment,
    // so this value comes back whole only if the writer quotes it.
    s.eeprom_address = " odd # text ";
    s.web_area = false;
    s.setmymacaddress = MacTool::empty;
    s.firmware_version = "2.0 beta";
    s.led_mask = 0x12345678;
    s.clock_minute_off = true;
    // 9 August 2003, 13:05:00 UTC, the same instant as in the clock_start row above.
    s.clock_start = 1060434300;
    s.eeprom_exit = 9;
    s.address_tool_ok = false;
    // The kind and its seconds share one key in the file, so both must be set for the written
    // after:4 to be complete. VideoKind::count and video_count below depend on each other in the
    // same way.
    s.button = ButtonKind::after;
    s.button_after_seconds = 4;
    s.console_loopback = true;
    s.flash = FlashKind::readonly;
    s.time_limit = 77;
    s.flash_damage = FlashDamage{6, 2};
    s.flash_short = 3;
    s.video = VideoKind::count;
    s.video_count = 5000;
    s.bar_width = 9;
    s.video_width = 640;
    s.video_height = 480;
    Scenario back = parse_scenario(format_scenario(s));
    EXPECT_EQ(back.eeprom_address, s.eeprom_address);
    EXPECT_EQ(back.web_area, s.web_area);
    EXPECT_EQ(back.setmymacaddress, s.setmymacaddress);
    EXPECT_EQ(back.firmware_version, s.firmware_version);
    EXPECT_EQ(back.led_mask, s.led_mask);
    EXPECT_EQ(back.clock_minute_off, s.clock_minute_off);
    EXPECT_EQ(back.clock_start, s.clock_start);
    EXPECT_EQ(back.eeprom_exit, s.eeprom_exit);
    EXPECT_EQ(back.address_tool_ok, s.address_tool_ok);
    EXPECT_EQ(back.button, s.button);
    EXPECT_EQ(back.button_after_seconds, s.button_after_seconds);
    EXPECT_EQ(back.console_loopback, s.console_loopback);
    EXPECT_EQ(back.flash, s.flash);
    EXPECT_EQ(back.time_limit, s.time_limit);
    // ASSERT rather than EXPECT, because the next two lines dereference the optional and must not
    // run when it is empty.
    ASSERT_TRUE(back.flash_damage);
    EXPECT_EQ(back.flash_damage->copy, 6);
    EXPECT_EQ(back.flash_damage->block, 2);
    EXPECT_EQ(back.flash_short, s.flash_short);
    EXPECT_EQ(back.video, s.video);
    EXPECT_EQ(back.video_count, s.video_count);
    EXPECT_EQ(back.bar_width, s.bar_width);
    EXPECT_EQ(back.video_width, s.video_width);
    EXPECT_EQ(back.video_height, s.video_height);
}

TEST(FormatScenario, LanFaultsReadBack) {
    Scenario s;
    s.loss_to_station = 35;
    s.loss_from_station = 100;
    // The first item fills all seven fields; its text mixes a blank, quote, #, backslash,
    // semicolon and two bytes outside printable ASCII, eight bytes in all. The second has only a
    // direction, and the last has code 0 and unit 0, which the writer must not leave out as if
    // they were absent. Status goes with code 7 and text with code 6 or 7, because parse_drops
    // refuses other pairings.
    s.drops = {{LanDirection::to_station, 7, -4, std::string("a \"#\\;\x01\xff", 8), 2, 3, 5},
               {LanDirection::from_station, std::nullopt, std::nullopt, "", std::nullopt,
                std::nullopt, std::nullopt},
               {LanDirection::to_station, 6, std::nullopt, "Are", std::nullopt, 1, std::nullopt},
               {LanDirection::from_station, 0, std::nullopt, "", std::nullopt, std::nullopt, 0}};
    Scenario back = parse_scenario(format_scenario(s));
    EXPECT_EQ(back.loss_to_station, 35);
    EXPECT_EQ(back.loss_from_station, 100);
    // Compared with LanDrop's own operator==, and a failure prints the written scenario, which
    // shows the items in readable form.
    EXPECT_TRUE(back.drops == s.drops) << format_scenario(s);
    EXPECT_EQ(format_drops(back.drops), format_drops(s.drops));
}

// VideoKind::count is not in the list because it needs a number with it; ReadsBackTheSame covers
// it with count:5000. A new kind has to be added to the list by hand.
TEST(FormatScenario, EveryVideoKindReadsBack) {
    for (VideoKind kind : {VideoKind::bars, VideoKind::none, VideoKind::noisy,
                           VideoKind::wrong_colours, VideoKind::no_dump, VideoKind::empty}) {
        Scenario s;
        s.video = kind;
        // The written text is printed on failure, since the enum value alone would not tell which
        // word was produced.
        EXPECT_EQ(parse_scenario(format_scenario(s)).video, kind) << format_scenario(s);
    }
    Scenario s;
    s.flash = FlashKind::has_test_folder;
    EXPECT_EQ(parse_scenario(format_scenario(s)).flash, FlashKind::has_test_folder);
}

// An absent version has to be written out as a value of its own: if the key were simply omitted,
// reading it back would give the default 1.0.0 instead of no version.
TEST(FormatScenario, NoVersionReadsBackAsNone) {
    Scenario s;
    s.firmware_version.reset();
    EXPECT_FALSE(parse_scenario(format_scenario(s)).firmware_version.has_value());
}

}  // namespace
}  // namespace bench
