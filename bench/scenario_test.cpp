#include "scenario.h"

#include <gtest/gtest.h>

#include <functional>

#include "clock.h"

namespace bench {
namespace {

struct GoodCase {
    const char* text;
    std::function<bool(const Scenario&)> holds;
    const char* what;
};

class GoodScenario : public ::testing::TestWithParam<GoodCase> {};

TEST_P(GoodScenario, IsRead) {
    Scenario s = parse_scenario(GetParam().text);
    EXPECT_TRUE(GetParam().holds(s)) << GetParam().what << " from: " << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Keys, GoodScenario,
    ::testing::Values(
        GoodCase{"",
                 [](const Scenario& s) {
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
                     return s.clock_start && iso_utc(*s.clock_start) == "2003-08-09T13:05:00Z";
                 },
                 "clock start"},
        GoodCase{"eeprom_exit = 3", [](const Scenario& s) { return s.eeprom_exit == 3; }, "exit"},
        GoodCase{"address_tool = fail", [](const Scenario& s) { return !s.address_tool_ok; },
                 "address tool"},
        GoodCase{"button = after:5",
                 [](const Scenario& s) {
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
                 "time limit"}));

struct BadCase {
    const char* text;
    const char* message_part;
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, IsRefusedNamingTheLine) {
    try {
        parse_scenario(GetParam().text);
        FAIL() << "accepted: " << GetParam().text;
    } catch (const ScenarioError& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().message_part), std::string::npos)
            << error.what();
    }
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
                      BadCase{"flash = wet", "flash"}, BadCase{"time_limit = 0", "time_limit"}));

TEST(FormatScenario, ReadsBackTheSame) {
    Scenario s;
    s.eeprom_address = " odd # text ";
    s.web_area = false;
    s.setmymacaddress = MacTool::empty;
    s.firmware_version = "2.0 beta";
    s.led_mask = 0x12345678;
    s.clock_minute_off = true;
    s.clock_start = 1060434300;
    s.eeprom_exit = 9;
    s.address_tool_ok = false;
    s.button = ButtonKind::after;
    s.button_after_seconds = 4;
    s.console_loopback = true;
    s.flash = FlashKind::readonly;
    s.time_limit = 77;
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
}

TEST(FormatScenario, NoVersionReadsBackAsNone) {
    Scenario s;
    s.firmware_version.reset();
    EXPECT_FALSE(parse_scenario(format_scenario(s)).firmware_version.has_value());
}

}  // namespace
}  // namespace bench
