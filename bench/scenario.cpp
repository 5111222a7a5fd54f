/*
 * Turns scenario text into a Scenario and back. parse_scenario splits the text into numbered
 * key-value lines, then offers each line to one key group after another until one takes it; a line
 * that none takes, or a value out of range, ends the parse with a ScenarioError. The drop key has
 * a small language of its own, with items split at semicolons, words split at blanks and quoted
 * text with escapes. format_scenario and format_drops write the forms the parsers read, so a
 * change to a key, a choice or an escape has to be made on both sides.
 */
#include "scenario.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "clock.h"

namespace bench {
namespace {

// Carriage returns count as blanks, so lines ending in CR LF read the same as lines ending in LF.
// Text of blanks alone gives an empty string; past that check find_last_not_of must find
// something.
std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Throws and never returns, so the value parsers need no return after calling it. The line number
// comes from kv, which is why the helpers that cut a value into parts pass on a copy of kv and not
// a bare string.
[[noreturn]] void bad_value(const KeyValue& kv, const std::string& expected) {
    throw ScenarioError("line " + std::to_string(kv.line) + ": " + kv.key + " = \"" + kv.value +
                        "\": expected " + expected);
}

// Accepts a value only when strtol read all of it and it lies from low to high, both included.
// "12x" stops at the x and is refused.
long parse_integer(const KeyValue& kv, long low, long high, int base = 10) {
    const char* text = kv.value.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise be taken for this value's.
    errno = 0;
    long value = std::strtol(text, &end, base);
    // The empty value needs its own test: strtol returns 0 for it and leaves end on the final null
    // character, which looks like a complete read.
    if (kv.value.empty() || *end != '\0' || errno != 0 || value < low || value > high)
        bad_value(kv, "an integer from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
}

// Reads 32 bits in either base: "0xff" and "255" both give 255. Base 10 is passed for everything
// without the 0x prefix, so a leading zero does not mean octal: "010" is ten.
uint32_t parse_mask(const KeyValue& kv) {
    const std::string& v = kv.value;
    bool hex = v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X');
    // strtoull takes a minus sign and wraps the number round, so signs are refused before it is
    // called.
    if (v.empty() || v[0] == '-' || v[0] == '+')
        bad_value(kv, "a mask in decimal or 0x hexadecimal");
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(v.c_str(), &end, hex ? 16 : 10);
    // The number is read in a wider type, so 4294967296, one past the largest mask, is seen as too
    // large here and not cut down to 0 by the cast.
    if (*end != '\0' || errno != 0 || value > 0xFFFFFFFFull)
        bad_value(kv, "a mask in decimal or 0x hexadecimal");
    return static_cast<uint32_t>(value);
}

// Looks the value up in the choices and returns the one paired with it. The names passed over are
// gathered on the way, so on a miss the error lists what would have been accepted. Callers name
// Choice explicitly because it cannot be deduced from a braced list.
template <typename Choice>
Choice pick(const KeyValue& kv, const std::vector<std::pair<const char*, Choice>>& choices) {
    std::string names;
    for (const auto& choice : choices) {
        if (kv.value == choice.first)
            return choice.second;
        names += names.empty() ? "" : ", ";
        names += choice.first;
    }
    bad_value(kv, "one of " + names);
}

std::string quoted(const std::string& value) {
    return "\"" + value + "\"";
}

// Like bad_value, but also quotes the item, since one drop value can hold several.
[[noreturn]] void bad_drop(const KeyValue& kv, const std::string& item, const std::string& why) {
    throw ScenarioError("line " + std::to_string(kv.line) + ": " + kv.key + " = \"" + kv.value +
                        "\": item \"" + item + "\": " + why);
}

// Splits text at separator where it is outside double quotes (a backslash
// escapes the character after it inside quotes).
std::vector<std::string> split_outside_quotes(const std::string& text, char separator) {
    // Starts with one empty part, so empty text gives one empty part and a separator at the end
    // gives an empty last part. parse_drop_item refuses such an item, which makes a stray
    // semicolon an error.
    std::vector<std::string> parts(1);
    bool in_quotes = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // The backslash and the character after it are copied as they stand, and the character is
        // not looked at again. An escaped quote therefore does not end the quoted stretch, and
        // unescape_text still finds the escape to decode.
        if (in_quotes && c == '\\' && i + 1 < text.size()) {
            parts.back() += c;
            parts.back() += text[++i];
            continue;
        }
        // The quote changes the state and is then kept in the part. In text:"a;b" the semicolon is
        // met inside the quotes, so the item stays whole.
        if (c == '"')
            in_quotes = !in_quotes;
        if (c == separator && !in_quotes) {
            parts.emplace_back();
            continue;
        }
        parts.back() += c;
    }
    return parts;
}

// Returns -1 for anything but a hexadecimal digit; callers check for that before using the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The bytes of a drop item's text: quoted (with \\, \" and \xHH escapes) or a
// bare word. Returns false when it cannot be read.
bool unescape_text(const std::string& written, std::string* bytes) {
    std::string text = written;
    if (!text.empty() && text[0] == '"') {
        // The size test refuses a lone quote, which would otherwise count as both the opening and
        // the closing one.
        if (text.size() < 2 || text.back() != '"')
            return false;
        text = text.substr(1, text.size() - 2);
    }
    bytes->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        // After the outer quotes are gone, a quote may stand only behind a backslash.
        if (text[i] == '"')
            return false;
        if (text[i] != '\\') {
            *bytes += text[i];
            continue;
        }
        // Nothing follows the backslash. This also catches a text whose closing quote was itself
        // escaped: removing that quote leaves the backslash at the end.
        if (i + 1 >= text.size())
            return false;
        char next = text[++i];
        if (next == '\\' || next == '"') {
            *bytes += next;
        } else if (next == 'x' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
                   hex_digit(text[i + 2]) >= 0) {
            *bytes += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            // Moves to the second digit; the loop's own step then goes past it. For \x41 the byte
            // is 4 * 16 + 1 = 65, the letter A.
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// The text in the form unescape_text reads: quoted, with everything but
// printable ASCII (and the quote, backslash and comment sign) as \xHH.
std::string escape_text(const std::string& bytes) {
    std::string text = "\"";
    for (char c : bytes) {
        // Without the cast, a byte above 0x7f could be negative where char is signed, and the
        // shifted value would index outside the digits below.
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            text += '\\';
            text += c;
        } else if (byte < 0x20 || byte > 0x7e || c == '#') {
            // The high half of the byte comes first: 0x23, the comment sign, becomes \x23. It has
            // to be escaped because parse_key_values cuts an unquoted value at the first # even
            // within a drop item's quotes.
            const char* digits = "0123456789abcdef";
            text += "\\x";
            text += digits[byte >> 4];
            text += digits[byte & 0xf];
        } else {
            text += c;
        }
    }
    return text + "\"";
}

// The number of a drop condition NAME:VALUE.
long drop_number(const KeyValue& kv, const std::string& item, const std::string& name,
                 const std::string& value, long low, long high) {
    char* end = nullptr;
    errno = 0;
    long parsed = std::strtol(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
        std::string why = name + ": expected an integer from ";
        why += std::to_string(low) + " to " + std::to_string(high);
        why += ", not \"" + value + "\"";
        bad_drop(kv, item, why);
    }
    return parsed;
}

// Sets the drop condition word (NAME:VALUE) in drop; has_text tells whether
// the item has its text condition.
void parse_drop_condition(const KeyValue& kv, const std::string& item, const std::string& word,
                          LanDrop& drop, bool& has_text) {
    // Splits at the first colon only, so a text condition may hold further colons. Without a
    // colon, name is the whole word and the first branch below refuses it.
    size_t colon = word.find(':');
    std::string name = word.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : word.substr(colon + 1);
    // Each branch notes whether the condition was already set before it stores the new value; the
    // check for repeats comes once, after the branches. A second value that is itself bad is
    // thereby reported as bad, not as repeated.
    bool repeated = false;
    if (colon == std::string::npos) {
        bad_drop(kv, item,
                 "expected NAME:VALUE (code, status, text, first, station, unit), not " + word);
    } else if (name == "code") {
        repeated = drop.code.has_value();
        drop.code = static_cast<int>(drop_number(kv, item, name, value, 0, 65535));
    } else if (name == "status") {
        repeated = drop.status.has_value();
        drop.status =
            static_cast<int32_t>(drop_number(kv, item, name, value, INT32_MIN, INT32_MAX));
    } else if (name == "text") {
        // drop.text is a plain string and not an optional, so whether it was given is kept in
        // has_text.
        repeated = has_text;
        has_text = true;
        if (!unescape_text(value, &drop.text))
            bad_drop(kv, item, "text: expected \"TEXT\" (with \\\\, \\\" or \\xHH escapes)");
        // The limit applies to the decoded bytes: \x41 counts as one. Refusing an empty text lets
        // format_drops take an empty drop.text to mean that there is no such condition.
        if (drop.text.empty() || drop.text.size() > kMaxDropTextBytes)
            bad_drop(kv, item,
                     "text: expected 1 to " + std::to_string(kMaxDropTextBytes) + " bytes");
    } else if (name == "first") {
        repeated = drop.first.has_value();
        drop.first = drop_number(kv, item, name, value, 1, kMaxDropFirst);
    } else if (name == "station") {
        repeated = drop.station.has_value();
        // Stations are numbered from 1, units from 0; the highest unit is therefore one below
        // kMaxDropUnits.
        drop.station = static_cast<int>(drop_number(kv, item, name, value, 1, kMaxDropStation));
    } else if (name == "unit") {
        repeated = drop.unit.has_value();
        drop.unit = static_cast<int>(drop_number(kv, item, name, value, 0, kMaxDropUnits - 1));
    } else {
        bad_drop(kv, item,
                 "unknown condition " + name + " (code, status, text, first, station, unit)");
    }
    if (repeated)
        bad_drop(kv, item, name + " given twice");
}

// Reads one item: a direction first, then conditions in any order. For example, to_station code:6
// text:"a b" gives three words, as the blank inside the quotes does not split.
LanDrop parse_drop_item(const KeyValue& kv, const std::string& item) {
    std::vector<std::string> words;
    // Splits at spaces, then each piece at tabs. Runs of blanks leave empty parts, which are
    // skipped.
    for (const std::string& word : split_outside_quotes(item, ' ')) {
        for (const std::string& part : split_outside_quotes(word, '\t')) {
            if (!part.empty())
                words.push_back(part);
        }
    }
    if (words.empty())
        bad_drop(kv, item, "empty item");
    LanDrop drop;
    if (words[0] == "to_station") {
        drop.direction = LanDirection::to_station;
    } else if (words[0] == "from_station") {
        drop.direction = LanDirection::from_station;
    } else {
        bad_drop(kv, item, "expected to_station or from_station first, not " + words[0]);
    }
    bool has_text = false;
    for (size_t i = 1; i < words.size(); ++i)
        parse_drop_condition(kv, item, words[i], drop, has_text);
    // Checked after the whole item is read, so status may stand before code. An optional without a
    // value is unequal to 7, so a missing code is refused as well.
    if (drop.status && drop.code != 7)
        bad_drop(kv, item, "status: needs code:7 (a status message)");
    // The same holds here: without a code both comparisons are true and the text is refused.
    if (has_text && drop.code != 6 && drop.code != 7)
        bad_drop(kv, item, "text: needs code:6 or code:7 (the codes that carry text)");
    return drop;
}

}  // namespace

// Returns the pairs in the order of their lines and keeps repeated keys. Line numbers start at 1
// and count blank and comment lines too, so they match what an editor shows.
std::vector<KeyValue> parse_key_values(const std::string& text) {
    std::vector<KeyValue> result;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        auto fail = [&](const std::string& why) {
            throw ScenarioError("line " + std::to_string(number) + ": " + why);
        };
        size_t equals = line.find('=');
        size_t hash = line.find('#');
        // An = behind a # belongs to the comment. "# a = b" is skipped, while "abc # x = 1" has
        // text before the comment and fails. With no # at all, substr takes the whole line.
        if (equals == std::string::npos || (hash != std::string::npos && hash < equals)) {
            if (!trim(line.substr(0, hash)).empty())
                fail("expected key = value");
            continue;
        }
        KeyValue kv;
        kv.line = number;
        // Only the first = separates, so the value may contain more of them.
        kv.key = trim(line.substr(0, equals));
        if (kv.key.empty())
            fail("missing key before =");
        std::string rest = line.substr(equals + 1);
        size_t begin = rest.find_first_not_of(" \t");
        // A value that begins with a quote runs to the next quote, with its blanks and any # kept;
        // there are no escapes at this level. Drop values begin with a direction word, so they
        // take the other branch and keep their inner quotes for the drop parser.
        if (begin != std::string::npos && rest[begin] == '"') {
            size_t close = rest.find('"', begin + 1);
            if (close == std::string::npos)
                fail("unterminated quote");
            kv.value = rest.substr(begin + 1, close - begin - 1);
            std::string after = trim(rest.substr(close + 1));
            // Only blanks or a comment may follow the closing quote.
            if (!after.empty() && after[0] != '#')
                fail("text after the closing quote");
        } else {
            kv.value = trim(rest.substr(0, rest.find('#')));
        }
        result.push_back(kv);
    }
    return result;
}

namespace {

// The keys of one subject each; every one returns whether the key was one of
// its own and, when it was, sets it in s or throws for a bad value.

// The EEPROM, the firmware version file and the MAC address tools.
bool parse_tool_key(const KeyValue& kv, Scenario& s) {
    const std::string& k = kv.key;
    if (k == "eeprom_address") {
        s.eeprom_address = kv.value;
    } else if (k == "setmymacaddress") {
        s.setmymacaddress = pick<MacTool>(
            kv, {{"write", MacTool::write}, {"empty", MacTool::empty}, {"none", MacTool::none}});
    } else if (k == "firmware_version") {
        // The word none clears the version, so that an earlier firmware_version line is undone
        // too.
        if (kv.value == "none") {
            s.firmware_version.reset();
        } else {
            s.firmware_version = kv.value;
        }
    } else if (k == "eeprom_exit") {
        s.eeprom_exit = static_cast<int>(parse_integer(kv, 0, 255));
    } else if (k == "address_tool") {
        s.address_tool_ok = pick<bool>(kv, {{"ok", true}, {"fail", false}});
    } else {
        return false;
    }
    return true;
}

// The system clock.
bool parse_clock_key(const KeyValue& kv, Scenario& s) {
    if (kv.key == "clock") {
        s.clock_minute_off = pick<bool>(kv, {{"correct", false}, {"minute-off", true}});
    } else if (kv.key == "clock_start") {
        // Twelve digits, a dot and two digits make 15 characters with the dot at index 12, as in
        // 202401311200.30. A shorter form of the date argument is turned away here.
        bool full_form = kv.value.size() == 15 && kv.value[12] == '.';
        auto start = full_form ? apply_date_argument(kv.value, 0) : std::nullopt;
        if (!start)
            bad_value(kv, "a time ccyymmddHHMM.SS");
        s.clock_start = start;
    } else {
        return false;
    }
    return true;
}

// The N of a value "PREFIXN" (0 to most); none when the value does not start
// with prefix.
std::optional<long> counted_value(const KeyValue& kv, const std::string& prefix, long most) {
    if (kv.value.rfind(prefix, 0) != 0)
        return std::nullopt;
    // The copy keeps the key and the line number for the error text; only the value is cut down.
    // With prefix "after:", the value "after:30" becomes "30" and gives 30.
    KeyValue number = kv;
    number.value = kv.value.substr(prefix.size());
    return parse_integer(number, 0, most);
}

// button = never | fail | after:N
void parse_button(const KeyValue& kv, Scenario& s) {
    // The form with a number is tried first, as pick compares whole values only. Once the prefix
    // matches, a bad number throws and does not fall through to the list.
    if (auto seconds = counted_value(kv, "after:", 86400)) {
        s.button = ButtonKind::after;
        s.button_after_seconds = static_cast<int>(*seconds);
        return;
    }
    // The after:N entry puts that form into the list of accepted values that pick reports.
    s.button = pick<ButtonKind>(
        kv,
        {{"never", ButtonKind::never}, {"fail", ButtonKind::fail}, {"after:N", ButtonKind::after}});
    if (s.button == ButtonKind::after)
        bad_value(kv, "after:N with N seconds");
}

// flash_damage = COPY:BLOCK
FlashDamage parse_flash_damage(const KeyValue& kv) {
    size_t colon = kv.value.find(':');
    if (colon == std::string::npos)
        bad_value(kv, "COPY:BLOCK");
    // One copy of kv for each half, so that either number is checked and reported with its line:
    // 2:17 means copy 2, block 17. The block may go up to 1048576.
    KeyValue copy = kv, block = kv;
    copy.value = kv.value.substr(0, colon);
    block.value = kv.value.substr(colon + 1);
    return FlashDamage{static_cast<int>(parse_integer(copy, 0, 9999)),
                       static_cast<int>(parse_integer(block, 0, 1 << 20))};
}

// The web area and the flash card.
bool parse_folder_key(const KeyValue& kv, Scenario& s) {
    const std::string& k = kv.key;
    if (k == "web_area") {
        s.web_area = pick<bool>(kv, {{"present", true}, {"missing", false}});
    } else if (k == "flash") {
        s.flash = pick<FlashKind>(kv, {{"present", FlashKind::present},
                                       {"missing", FlashKind::missing},
                                       {"readonly", FlashKind::readonly},
                                       {"has-test-folder", FlashKind::has_test_folder}});
    } else if (k == "flash_damage") {
        s.flash_damage = parse_flash_damage(kv);
    } else if (k == "flash_short") {
        s.flash_short = static_cast<int>(parse_integer(kv, 0, 9999));
    } else {
        return false;
    }
    return true;
}

// video = bars | none | ... | count:N
void parse_video(const KeyValue& kv, Scenario& s) {
    // Works as in parse_button: a value with the count: prefix is settled here, anything else has
    // to be one of the names below.
    if (auto count = counted_value(kv, "count:", 1L << 24)) {
        s.video = VideoKind::count;
        s.video_count = *count;
        return;
    }
    s.video = pick<VideoKind>(kv, {{"bars", VideoKind::bars},
                                   {"none", VideoKind::none},
                                   {"noisy", VideoKind::noisy},
                                   {"wrong-colours", VideoKind::wrong_colours},
                                   {"no-dump", VideoKind::no_dump},
                                   {"empty", VideoKind::empty},
                                   {"count:N", VideoKind::count}});
    if (s.video == VideoKind::count)
        bad_value(kv, "count:N with N matching runs");
}

// video_resolution = WIDTHxHEIGHT
void parse_video_resolution(const KeyValue& kv, Scenario& s) {
    // Splits at the first x, so 640x480 gives 640 and 480. A second x would end up in the height
    // and be refused as not a number.
    size_t x = kv.value.find('x');
    if (x == std::string::npos)
        bad_value(kv, "WIDTHxHEIGHT");
    KeyValue width = kv, height = kv;
    width.value = kv.value.substr(0, x);
    height.value = kv.value.substr(x + 1);
    s.video_width = static_cast<int>(parse_integer(width, 1, kMaxVideoSide));
    s.video_height = static_cast<int>(parse_integer(height, 1, kMaxVideoSide));
}

// The button, LEDs, console plug and video.
bool parse_device_key(const KeyValue& kv, Scenario& s) {
    const std::string& k = kv.key;
    if (k == "button") {
        parse_button(kv, s);
    } else if (k == "led_mask") {
        s.led_mask = parse_mask(kv);
    } else if (k == "console") {
        s.console_loopback = pick<bool>(kv, {{"loopback", true}, {"none", false}});
    } else if (k == "video") {
        parse_video(kv, s);
    } else if (k == "bar_width") {
        s.bar_width = static_cast<int>(parse_integer(kv, 1, 64));
    } else if (k == "video_resolution") {
        parse_video_resolution(kv, s);
    } else {
        return false;
    }
    return true;
}

// The time limit and the LAN faults.
bool parse_run_key(const KeyValue& kv, Scenario& s) {
    const std::string& k = kv.key;
    if (k == "time_limit") {
        s.time_limit = static_cast<int>(parse_integer(kv, 1, 86400));
    } else if (k == "loss_to_station") {
        s.loss_to_station = static_cast<int>(parse_integer(kv, 0, 100));
    } else if (k == "loss_from_station") {
        s.loss_from_station = static_cast<int>(parse_integer(kv, 0, 100));
    } else if (k == "drop") {
        // Replaces the list and does not add to it: when the key is given twice, the later line
        // counts. Several drops go into one value, separated by semicolons.
        s.drops = parse_drops(kv);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Starts from the defaults of Scenario, so keys that are not given keep theirs, and a key given
// twice ends with its later value. An error leaves by exception, so no half-filled scenario is
// returned.
Scenario parse_scenario(const std::string& text) {
    Scenario s;
    for (const KeyValue& kv : parse_key_values(text)) {
        // The order of the groups does not matter as long as no key is in two of them; the first
        // to return true stops the chain.
        if (!parse_tool_key(kv, s) && !parse_clock_key(kv, s) && !parse_folder_key(kv, s) &&
            !parse_device_key(kv, s) && !parse_run_key(kv, s))
            throw ScenarioError("line " + std::to_string(kv.line) + ": unknown key " + kv.key);
    }
    return s;
}

Scenario load_scenario(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        throw ScenarioError(path + ": open: " + std::strerror(errno));
    std::stringstream text;
    text << file.rdbuf();
    try {
        return parse_scenario(text.str());
    } catch (const ScenarioError& error) {
        throw ScenarioError(path + ": " + error.what());
    }
}

// Writes one line per setting in a fixed order. Optional settings without a value, losses of 0 and
// an empty drop list are left out, as these have nothing to say.
std::string format_scenario(const Scenario& s) {
    auto mac_tool = [](MacTool m) {
        return m == MacTool::write ? "write" : m == MacTool::empty ? "empty" : "none";
    };
    auto button = [&]() -> std::string {
        if (s.button == ButtonKind::after)
            return "after:" + std::to_string(s.button_after_seconds);
        return s.button == ButtonKind::never ? "never" : "fail";
    };
    auto flash = [](FlashKind f) {
        return f == FlashKind::present    ? "present"
               : f == FlashKind::missing  ? "missing"
               : f == FlashKind::readonly ? "readonly"
                                          : "has-test-folder";
    };
    // count is the one kind that needs its number written with it; video_kind_name gives only the
    // bare word.
    auto video = [&]() -> std::string {
        if (s.video == VideoKind::count)
            return "count:" + std::to_string(s.video_count);
        return video_kind_name(s.video);
    };
    std::string text;
    auto line = [&](const std::string& key, const std::string& value) {
        text += key + " = " + value + "\n";
    };
    // Written in quotes so that blanks at the ends and a # in the value survive being read again.
    line("eeprom_address", quoted(s.eeprom_address));
    line("web_area", s.web_area ? "present" : "missing");
    line("setmymacaddress", mac_tool(s.setmymacaddress));
    // A version whose text is "none" cannot be written; it reads back as no file.
    line("firmware_version", s.firmware_version ? quoted(*s.firmware_version) : "none");
    // Decimal, which parse_mask reads as well as hexadecimal.
    line("led_mask", std::to_string(s.led_mask));
    line("clock", s.clock_minute_off ? "minute-off" : "correct");
    if (s.clock_start)
        line("clock_start", format_utc("%Y%m%d%H%M.%S", *s.clock_start));
    line("eeprom_exit", std::to_string(s.eeprom_exit));
    line("address_tool", s.address_tool_ok ? "ok" : "fail");
    line("button", button());
    line("console", s.console_loopback ? "loopback" : "none");
    line("flash", flash(s.flash));
    if (s.flash_damage)
        line("flash_damage",
             std::to_string(s.flash_damage->copy) + ":" + std::to_string(s.flash_damage->block));
    if (s.flash_short)
        line("flash_short", std::to_string(*s.flash_short));
    line("video", video());
    line("bar_width", std::to_string(s.bar_width));
    line("video_resolution", std::to_string(s.video_width) + "x" + std::to_string(s.video_height));
    line("time_limit", std::to_string(s.time_limit));
    if (s.loss_to_station)
        line("loss_to_station", std::to_string(s.loss_to_station));
    if (s.loss_from_station)
        line("loss_from_station", std::to_string(s.loss_from_station));
    // Written without outer quotes, since the value may contain quotes of its own and an outer
    // pair would end at the first of them.
    if (!s.drops.empty())
        line("drop", format_drops(s.drops));
    return text;
}

// Each item is trimmed before parsing, so blanks around the semicolons do not appear in error
// texts. An empty value yields one empty item and is an error, not an empty list.
std::vector<LanDrop> parse_drops(const KeyValue& kv) {
    std::vector<LanDrop> drops;
    for (const std::string& item : split_outside_quotes(kv.value, ';'))
        drops.push_back(parse_drop_item(kv, trim(item)));
    return drops;
}

// The reverse of parse_drops. Conditions come out in a fixed order whatever order they were
// written in, and one that was not given is left out, not written with a default.
std::string format_drops(const std::vector<LanDrop>& drops) {
    std::string text;
    for (const LanDrop& drop : drops) {
        text += text.empty() ? "" : "; ";
        text += drop.direction == LanDirection::to_station ? "to_station" : "from_station";
        if (drop.code)
            text += " code:" + std::to_string(*drop.code);
        if (drop.status)
            text += " status:" + std::to_string(*drop.status);
        if (!drop.text.empty())
            text += " text:" + escape_text(drop.text);
        if (drop.first)
            text += " first:" + std::to_string(*drop.first);
        if (drop.station)
            text += " station:" + std::to_string(*drop.station);
        if (drop.unit)
            text += " unit:" + std::to_string(*drop.unit);
    }
    return text;
}

// Any drop counts, however narrow its conditions are.
bool has_lan_faults(const Scenario& scenario) {
    return scenario.loss_to_station > 0 || scenario.loss_from_station > 0 ||
           !scenario.drops.empty();
}

// Asks whether the settings are present and not whether they are above zero, because 0 is an
// accepted value for both.
bool wants_copy_faults(const Scenario& scenario) {
    return scenario.flash_damage.has_value() || scenario.flash_short.has_value();
}

// The names must match the choices in parse_video, or formatted scenarios could not be read back.
const char* video_kind_name(VideoKind kind) {
    switch (kind) {
        case VideoKind::bars:
            return "bars";
        case VideoKind::none:
            return "none";
        case VideoKind::noisy:
            return "noisy";
        case VideoKind::wrong_colours:
            return "wrong-colours";
        case VideoKind::no_dump:
            return "no-dump";
        case VideoKind::empty:
            return "empty";
        case VideoKind::count:
            // Leaves the switch for the return at the end, which also gives the function a value
            // on every path.
            break;
    }
    return "count";
}

}  // namespace bench
