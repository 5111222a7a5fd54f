#pragma once
// The peer's script: how the scripted diagnostic host answers each kind of
// request. Same file syntax as the bench's scenarios: `key = value` lines, `#`
// starts a comment, blanks around a value are dropped unless it is in double
// quotes. A quoted value is always a literal text, never a keyword, so
// `version = "silent"` answers the text silent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace peer {

// What a text-valued request gets back.
enum class TextReplyKind {
    automatic,   // discover: own address on the receiving interface; time: current UTC time
    text,        // the text with its zero byte
    zero_byte,   // an empty text: a single zero byte
    no_payload,  // an 8-byte reply, header only
    silent,      // no reply at all
};

struct TextReply {
    TextReplyKind kind = TextReplyKind::automatic;
    std::string text;  // for kind text
};

enum class EchoMode { correct, damage_first, empty, silent };

struct PeerScript {
    TextReply discover{TextReplyKind::automatic, ""};
    TextReply time{TextReplyKind::automatic, ""};
    TextReply version{TextReplyKind::text, "1.0.0"};
    TextReply mac{TextReplyKind::zero_byte, ""};
    std::vector<std::optional<std::int32_t>> message_box{6};  // nothing = silent; last repeats
    bool post_silent = false;
    EchoMode echo = EchoMode::correct;
    std::int32_t usb = 2;
    std::int32_t bars = 4;
    std::int32_t deactivate = 0;
};

// One `key = value` line of a script or scenario file.
struct KeyValue {
    int line = 0;
    std::string key;
    std::string value;
    bool quoted = false;  // the value was written in double quotes
};

// Splits a key = value file into its lines; throws std::runtime_error naming
// the line for a line without `=`, an empty key or an unterminated quote.
std::vector<KeyValue> parse_key_values(const std::string& text);

// Parses a script's text; throws std::runtime_error naming the line for an
// unknown key, a key given twice or a value the key does not take.
PeerScript parse_peer_script(const std::string& text);

// Reads and parses a script file; throws std::runtime_error naming the call
// or the line that failed.
PeerScript load_peer_script(const std::string& path);

}  // namespace peer
