#pragma once
// A bench scenario: what the simulated appliance is like for one run (its
// EEPROM, folders, clock, tools, devices and console plug). Read from a small
// file of `key = value` lines.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bench {

enum class MacTool { write, empty, none };
enum class ButtonKind { after, never, fail };
enum class FlashKind { present, missing, readonly, has_test_folder };
// What the video service captures: the colour bars, a black screen, bars
// drowned in pixel noise, bars in the wrong colour order, a dump that never
// appears, an empty dump file, or bars holding exactly a given number of runs.
enum class VideoKind { bars, none, noisy, wrong_colours, no_dump, empty, count };

// The scenario word of a kind ("count" for count:N).
const char* video_kind_name(VideoKind kind);

// The largest screen side the video service captures, in pixels.
inline constexpr int kMaxVideoSide = 4096;

// A copy that the stand-in cp damages: the byte in the middle of one block.
struct FlashDamage {
    int copy = 0;   // the copy's number: the destination's name is fileN
    int block = 0;  // which 1024-byte block of it
};

// Which way a LAN fault acts, seen from a station (the first, unless the drop
// item names another): on the units' datagrams to UDP port 8000 arriving at
// it, or on its own leaving it.
enum class LanDirection { to_station, from_station };

// The most text bytes a drop item can match (one 128-bit payload compare).
inline constexpr size_t kMaxDropTextBytes = 16;

// One `drop` item: every datagram of its direction that matches all of its
// conditions is dropped (with first, only the first that many of them).
struct LanDrop {
    LanDirection direction = LanDirection::to_station;
    std::optional<int> code;        // the packet's command field
    std::optional<int32_t> status;  // a status message's status (needs code 7)
    std::string text;               // the text starts with these bytes (codes 6 and 7); empty: any
    std::optional<long> first;      // only the first N matching datagrams
    std::optional<int> station;     // whose datagrams: the first station (1, or absent), 2, 3
    std::optional<int> unit;        // only those of unit N (0 the first, at 198.18.0.2)

    bool operator==(const LanDrop& other) const {
        return direction == other.direction && code == other.code && status == other.status &&
               text == other.text && first == other.first && station == other.station &&
               unit == other.unit;
    }
};

// The stations a drop item may name (the first and the further ones), and the
// units (0 to this less one).
inline constexpr int kMaxDropStation = 3;
inline constexpr int kMaxDropUnits = 200;

// The largest first:N of a drop item.
inline constexpr long kMaxDropFirst = 1000000;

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
    std::optional<FlashDamage> flash_damage;
    std::optional<int> flash_short;  // the copy cp leaves one byte short
    VideoKind video = VideoKind::bars;
    long video_count = 0;  // for VideoKind::count
    int bar_width = 4;     // used by vps when no host describes its screen
    int video_width = 1024;
    int video_height = 768;
    int time_limit = 300;        // seconds
    int loss_to_station = 0;     // percent of the units' datagrams lost on the way to the station
    int loss_from_station = 0;   // percent of the station's datagrams lost on the way out
    std::vector<LanDrop> drops;  // datagrams dropped by content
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

// Whether the scenario asks for loss or drops on the LAN.
bool has_lan_faults(const Scenario& scenario);

// Parses the value of a `drop` key: items separated by `;` (outside double
// quotes), each a direction (to_station, from_station) followed by conditions
// code:N, status:N, text:"PREFIX" (\\, \" and \xHH escapes), first:N, station:N
// and unit:N.
// Throws ScenarioError naming the line (kv.line) and the item.
std::vector<LanDrop> parse_drops(const KeyValue& kv);

// The text of drop items as parse_drops reads them.
std::string format_drops(const std::vector<LanDrop>& drops);

// Whether the scenario puts the stand-in cp first on PATH.
bool wants_copy_faults(const Scenario& scenario);

}  // namespace bench
