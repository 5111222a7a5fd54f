/*
 * Checks the script parser mostly through two tables. A ScriptCase holds a text and a change that
 * turns the default PeerScript into the expected one; a BadScriptCase holds a text and a piece of
 * the error it must cause. Each table feeds a parameterized test that runs once per row, so a new
 * case is a new row. Two plain tests cover the raw entries of parse_key_values and loading from a
 * real file.
 */
#include "script.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace peer {

bool operator==(const TextReply& a, const TextReply& b) {
    return a.kind == b.kind && a.text == b.text;
}

namespace {

// Compares field by field, so a field added to PeerScript must be added here too, or a wrong value
// in it goes unnoticed.
bool same_script(const PeerScript& a, const PeerScript& b) {
    return a.discover == b.discover && a.time == b.time && a.version == b.version &&
           a.mac == b.mac && a.message_box == b.message_box && a.post_silent == b.post_silent &&
           a.echo == b.echo && a.usb == b.usb && a.bars == b.bars && a.deactivate == b.deactivate;
}

struct ScriptCase {
    const char* name;
    const char* text;
    std::function<void(PeerScript&)> change;  // applied to the defaults gives the expected script
};

// Test names and failure reports show the case by its name.
void PrintTo(const ScriptCase& c, std::ostream* out) {
    *out << c.name;
}

// Rows with an empty change expect the plain defaults, either because the text sets nothing or
// because it names the default, as discover = auto and post = reply do.
const ScriptCase kScriptCases[] = {
    {"empty_text_gives_defaults", "", [](PeerScript&) {}},
    {"comments_and_blank_lines", "# a comment\n\n   # indented comment\n", [](PeerScript&) {}},
    {"discover_auto", "discover = auto", [](PeerScript&) {}},
    {"discover_silent", "discover = silent",
     [](PeerScript& s) {
         s.discover = {TextReplyKind::silent, ""};
     }},
    {"discover_text", "discover = not-an-address",
     [](PeerScript& s) {
         s.discover = {TextReplyKind::text, "not-an-address"};
     }},
    {"quoted_keyword_is_text", "discover = \"silent\"",
     [](PeerScript& s) {
         s.discover = {TextReplyKind::text, "silent"};
     }},
    {"time_text", "time=202501021530.00",
     [](PeerScript& s) {
         s.time = {TextReplyKind::text, "202501021530.00"};
     }},
    {"time_silent", "time = silent",
     [](PeerScript& s) {
         s.time = {TextReplyKind::silent, ""};
     }},
    {"blanks_around_value_dropped", "version =   1.2.3   ",
     [](PeerScript& s) {
         s.version = {TextReplyKind::text, "1.2.3"};
     }},
    {"quoted_value_keeps_blanks", "version = \"1.2.3 \"",
     [](PeerScript& s) {
         s.version = {TextReplyKind::text, "1.2.3 "};
     }},
    {"comment_after_value", "version = 1.2.3 # the expected one",
     [](PeerScript& s) {
         // Cutting at the hash leaves 1.2.3 with a blank behind it, which a second trim drops.
         s.version = {TextReplyKind::text, "1.2.3"};
     }},
    {"hash_inside_quotes", "version = \"1.2#3\" # comment",
     [](PeerScript& s) {
         s.version = {TextReplyKind::text, "1.2#3"};
     }},
    {"quoted_empty_text", "version = \"\"",
     [](PeerScript& s) {
         // The closing quote is at index 1, so the value has length 0; the kind is still text, not
         // zero_byte.
         s.version = {TextReplyKind::text, ""};
     }},
    {"mac_address", "mac = 02:00:5e:00:53:01",
     [](PeerScript& s) {
         s.mac = {TextReplyKind::text, "02:00:5e:00:53:01"};
     }},
    {"mac_empty", "mac = empty",
     [](PeerScript& s) {
         // Same as the default for mac, so this row shows that the keyword is recognised rather
         // than kept as the text empty.
         s.mac = {TextReplyKind::zero_byte, ""};
     }},
    {"mac_nopayload", "mac = nopayload",
     [](PeerScript& s) {
         s.mac = {TextReplyKind::no_payload, ""};
     }},
    {"mac_silent", "mac = silent",
     [](PeerScript& s) {
         s.mac = {TextReplyKind::silent, ""};
     }},
    {"message_box_list", "message_box = 7, silent ,9",
     [](PeerScript& s) {
         // Blanks on either side of a comma are trimmed, so silent is still recognised.
         s.message_box = {7, std::nullopt, 9};
     }},
    {"message_box_silent", "message_box = silent",
     [](PeerScript& s) { s.message_box = {std::nullopt}; }},
    {"message_box_negative", "message_box = -1", [](PeerScript& s) { s.message_box = {-1}; }},
    {"post_silent", "post = silent", [](PeerScript& s) { s.post_silent = true; }},
    {"post_reply", "post = reply", [](PeerScript&) {}},
    {"echo_damage_first", "echo = damage-first",
     [](PeerScript& s) { s.echo = EchoMode::damage_first; }},
    {"echo_empty", "echo = empty", [](PeerScript& s) { s.echo = EchoMode::empty; }},
    {"echo_silent", "echo = silent", [](PeerScript& s) { s.echo = EchoMode::silent; }},
    {"integers", "usb = 3\nbars = 80\ndeactivate = -5\r\n",
     [](PeerScript& s) {
         s.usb = 3;
         s.bars = 80;
         // This line ends in CRLF; without trimming the carriage return strtoll would stop short
         // and -5 would be refused.
         s.deactivate = -5;
     }},
};

class ScriptParsing : public testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptParsing, GivesTheScriptedAnswers) {
    PeerScript expected;
    GetParam().change(expected);
    // Compared as one bool, so a failure names the case but not the field that differs.
    EXPECT_TRUE(same_script(parse_peer_script(GetParam().text), expected));
}

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ScriptParsing, testing::ValuesIn(kScriptCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct BadScriptCase {
    const char* name;
    const char* text;
    const char* error_part;  // the error message names this
};

// Test names and failure reports show the case by its name.
void PrintTo(const BadScriptCase& c, std::ostream* out) {
    *out << c.name;
}

const BadScriptCase kBadScriptCases[] = {
    {"unknown_key", "\nbanana = 3", "line 2: unknown key: banana"},
    {"no_equals", "version 1.2.3", "line 1: expected key = value"},
    {"empty_key", "= 3", "line 1: empty key"},
    {"unterminated_quote", "version = \"1.2", "line 1: unterminated quote"},
    {"text_after_quote", "version = \"1.2\" x", "text after the closing quote"},
    {"key_twice", "usb = 1\nusb = 2", "line 2: usb given twice (first on line 1)"},
    {"integer_not_a_number", "usb = two", "usb: not a 32-bit integer: two"},
    {"integer_trailing_text", "bars = 4px", "bars: not a 32-bit integer: 4px"},
    {"integer_too_large", "bars = 4294967296", "not a 32-bit integer"},
    {"integer_empty", "deactivate =", "deactivate: empty integer"},
    {"message_box_word", "message_box = yes", "message_box: not a 32-bit integer: yes"},
    {"message_box_trailing_comma", "message_box = 6,", "comma-separated"},
    {"message_box_empty", "message_box =", "comma-separated"},
    {"echo_unknown", "echo = backwards", "echo: expected correct"},
    {"post_unknown", "post = 1", "post: expected reply or silent"},
};

class BadScript : public testing::TestWithParam<BadScriptCase> {};

TEST_P(BadScript, IsRefusedNamingTheLine) {
    try {
        parse_peer_script(GetParam().text);
        // Reached when nothing was thrown; without it an accepted bad script would pass the test.
        FAIL() << "accepted: " << GetParam().text;
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().error_part), std::string::npos)
            << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadScript, testing::ValuesIn(kBadScriptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KeyValues, KeepsLineNumbersAndQuoting) {
    const auto entries = parse_key_values("# head\na = 1\n\nb = \" x \"\n");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].line, 2);
    EXPECT_EQ(entries[0].key, "a");
    EXPECT_EQ(entries[0].value, "1");
    EXPECT_FALSE(entries[0].quoted);
    EXPECT_EQ(entries[1].line, 4);
    EXPECT_EQ(entries[1].value, " x ");
    EXPECT_TRUE(entries[1].quoted);
}

TEST(LoadScript, ReadsAFileAndNamesItInErrors) {
    // A writable array, because mkstemp replaces the six X's with the name it picked.
    char path[] = "/tmp/peer-script-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    { std::ofstream(path) << "version = 2.0\n"; }
    // The braces around each ofstream close it, so the text is in the file before it is read back.
    EXPECT_EQ(load_peer_script(path).version.text, "2.0");
    { std::ofstream(path) << "colour = red\n"; }
    try {
        load_peer_script(path);
        FAIL() << "accepted an unknown key";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
    // With the file gone the next load fails on opening, not parsing.
    std::remove(path);
    try {
        load_peer_script(path);
        FAIL() << "read a missing file";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("open "), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace peer
