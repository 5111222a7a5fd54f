#pragma once
// A bench scenario: what the simulated appliance is like for one run (its
// EEPROM, folders, clock, tools, devices and console plug). Read from a small
// file of `key = value` lines.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench {

enum class MacTool { write, empty, none };
enum class ButtonKind { after, never, fail };
enum class FlashKind { present, missing, readonly };

struct Scenario {
    std::string eeprom_address = "00:11:22:33:44:55";
    bool web_area = true;
    MacTool setmymacaddress = MacTool::write;
    std::optional<std::string> firmware_version = std::string("1.0.0");  // none: no file
    uint32_t led_mask = 0;
    bool clock_minute_off = false;
    std::optional<int64_t> clock_start;  // seconds since the epoch, UTC
    int eeprom_exit = 0;
    bool address_tool_ok = true;
    ButtonKind button = ButtonKind::never;
    int button_after_seconds = 0;  // for ButtonKind::after
    bool console_loopback = false;
    FlashKind flash = FlashKind::present;
    int time_limit = 300;  // seconds
};

// A scenario or script file that cannot be understood; what() names the line.
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One `key = value` line of the file format, with its line number.
struct KeyValue {
    int line = 0;
    std::string key;
    std::string value;
};

// Splits text into its key-value lines: `#` starts a comment, blanks around
// keys and values are dropped, a value in double quotes is taken literally
// between them. Throws ScenarioError for a line without `=` or without a key.
std::vector<KeyValue> parse_key_values(const std::string& text);

// Parses a scenario; unknown keys and bad values throw ScenarioError.
Scenario parse_scenario(const std::string& text);

// Reads and parses the scenario file at path; throws ScenarioError naming the
// file when it cannot be read or parsed.
Scenario load_scenario(const std::string& path);

// Writes every key of the scenario in the file format, so that
// parse_scenario(format_scenario(s)) gives s again.
std::string format_scenario(const Scenario& scenario);

}  // namespace bench
