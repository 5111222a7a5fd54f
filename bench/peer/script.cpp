/*
 * Turns the text of a key = value file into a PeerScript. It works in two stages: parse_key_values
 * cuts the text into KeyValue entries that remember their line number and quoting, then
 * parse_peer_script hands each entry to the parser its key calls for. Fields start from the
 * PeerScript defaults, so a key left out keeps its default. The first bad line ends the parse by
 * throwing through fail, and load_peer_script puts the file's path in front of that message.
 */
#include "script.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

namespace peer {
namespace {

// Counts the carriage return as blank, so files with CRLF line ends parse like those with plain
// newlines; getline has already taken off the newline itself.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin]))
        ++begin;
    while (end > begin && is_blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Marked noreturn so that a value-returning caller such as parse_post_silent may end on it without
// a return.
[[noreturn]] void fail(int line, const std::string& why) {
    throw std::runtime_error("script line " + std::to_string(line) + ": " + why);
}

std::int32_t parse_int32(const KeyValue& entry, const std::string& text) {
    if (text.empty())
        fail(entry.line, entry.key + ": empty integer");
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // A character left over refuses 4px, where end stops at the p. The range test is needed
    // besides ERANGE: 4294967296 fits a long long, so strtoll takes it without error.
    if (*end != '\0' || errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
        fail(entry.line, entry.key + ": not a 32-bit integer: " + text);
    return static_cast<std::int32_t>(value);
}

// keywords: the unquoted words the key takes besides a literal text.
TextReply parse_text_reply(const KeyValue& entry,
                           const std::map<std::string, TextReplyKind>& keywords) {
    // An unquoted word outside the map is no error but a literal text, so version = 1.2.3 needs no
    // quotes.
    if (!entry.quoted) {
        auto found = keywords.find(entry.value);
        if (found != keywords.end())
            return {found->second, ""};
    }
    return {TextReplyKind::text, entry.value};
}

// Keeps the list's order: 7, silent ,9 gives 7, nothing, 9. An empty item between two commas fails
// in parse_int32 as an empty integer.
std::vector<std::optional<std::int32_t>> parse_answers(const KeyValue& entry) {
    std::vector<std::optional<std::int32_t>> answers;
    std::stringstream items(entry.value);
    std::string item;
    while (std::getline(items, item, ',')) {
        item = trim(item);
        if (item == "silent")
            answers.push_back(std::nullopt);
        else
            answers.push_back(parse_int32(entry, item));
    }
    // getline yields no item after a final comma, so "6," would pass as a lone 6 without the look
    // at the last character. An empty value gives no items, and testing that first keeps back()
    // off an empty string.
    if (answers.empty() || entry.value.back() == ',')
        fail(entry.line, "message_box: expected integers or silent, comma-separated");
    return answers;
}

EchoMode parse_echo(const KeyValue& entry) {
    static const std::map<std::string, EchoMode> modes = {{"correct", EchoMode::correct},
                                                          {"damage-first", EchoMode::damage_first},
                                                          {"empty", EchoMode::empty},
                                                          {"silent", EchoMode::silent}};
    auto found = modes.find(entry.value);
    if (found == modes.end())
        fail(entry.line, "echo: expected correct, damage-first, empty or silent: " + entry.value);
    return found->second;
}

bool parse_post_silent(const KeyValue& entry) {
    if (entry.value == "reply")
        return false;
    if (entry.value == "silent")
        return true;
    fail(entry.line, "post: expected reply or silent: " + entry.value);
}

}  // namespace

std::vector<KeyValue> parse_key_values(const std::string& text) {
    std::vector<KeyValue> entries;
    std::stringstream lines(text);
    std::string raw;
    int number = 0;
    while (std::getline(lines, raw)) {
        // Counted before blank and comment lines are skipped, so that numbers in messages match
        // the file.
        ++number;
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos)
            fail(number, "expected key = value: " + line);
        KeyValue entry;
        entry.line = number;
        entry.key = trim(line.substr(0, equals));
        if (entry.key.empty())
            fail(number, "empty key");
        std::string rest = trim(line.substr(equals + 1));
        if (!rest.empty() && rest[0] == '"') {
            // The next double quote closes the value, as there is no escape for one inside. In
            // "1.2#3" # comment it stands at index 6, so substr(1, 5) below gives 1.2#3 and the
            // hash stays text.
            const std::size_t close = rest.find('"', 1);
            if (close == std::string::npos)
                fail(number, "unterminated quote");
            const std::string after = trim(rest.substr(close + 1));
            if (!after.empty() && after[0] != '#')
                fail(number, "text after the closing quote: " + after);
            entry.value = rest.substr(1, close - 1);
            entry.quoted = true;
        } else {
            const std::size_t comment = rest.find('#');
            entry.value = trim(comment == std::string::npos ? rest : rest.substr(0, comment));
        }
        entries.push_back(entry);
    }
    return entries;
}

PeerScript parse_peer_script(const std::string& text) {
    PeerScript script;
    std::map<std::string, int> seen;
    for (const KeyValue& entry : parse_key_values(text)) {
        if (!seen.emplace(entry.key, entry.line).second)
            fail(entry.line, entry.key + " given twice (first on line " +
                                 std::to_string(seen[entry.key]) + ")");
        const std::string& key = entry.key;
        if (key == "discover") {
            script.discover = parse_text_reply(
                entry, {{"auto", TextReplyKind::automatic}, {"silent", TextReplyKind::silent}});
        } else if (key == "time") {
            script.time = parse_text_reply(entry, {{"silent", TextReplyKind::silent}});
        } else if (key == "version") {
            script.version = parse_text_reply(entry, {{"silent", TextReplyKind::silent}});
        } else if (key == "mac") {
            script.mac = parse_text_reply(entry, {{"empty", TextReplyKind::zero_byte},
                                                  {"nopayload", TextReplyKind::no_payload},
                                                  {"silent", TextReplyKind::silent}});
        } else if (key == "message_box") {
            script.message_box = parse_answers(entry);
        } else if (key == "post") {
            script.post_silent = parse_post_silent(entry);
        } else if (key == "echo") {
            script.echo = parse_echo(entry);
        } else if (key == "usb") {
            script.usb = parse_int32(entry, entry.value);
        } else if (key == "bars") {
            script.bars = parse_int32(entry, entry.value);
        } else if (key == "deactivate") {
            script.deactivate = parse_int32(entry, entry.value);
        } else {
            fail(entry.line, "unknown key: " + key);
        }
    }
    return script;
}

PeerScript load_peer_script(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    std::stringstream text;
    text << file.rdbuf();
    if (file.bad())
        throw std::runtime_error("read " + path + ": " + std::strerror(errno));
    try {
        return parse_peer_script(text.str());
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

}  // namespace peer
