#pragma once
// What the scripted host answers to one request datagram: pure, so that every
// answer can be checked without a network.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "script.h"

namespace peer {

// What the host knows when it answers.
struct ReplyContext {
    std::string local_address;  // own address on the interface the request came in on
    std::string current_time;   // the time reply when the script leaves it automatic
};

// What the host remembers between requests.
struct PeerState {
    std::size_t message_boxes_answered = 0;  // index into the script's message_box answers
};

// True when the datagram is a request the host can read: at least a header,
// and a length field equal to the bytes received.
bool is_well_formed_request(const std::uint8_t* datagram, std::size_t size);

// The reply datagram for one well-formed request, or nothing when the host
// stays silent (script says so, unknown code, malformed request). Answering a
// message box moves state on to the next scripted answer.
std::optional<std::vector<std::uint8_t>> build_reply(const PeerScript& script, PeerState& state,
                                                     const ReplyContext& context,
                                                     const std::uint8_t* datagram,
                                                     std::size_t size);

// A time as the appliance's date command takes it: ccyymmddHHMM.SS, UTC.
std::string format_host_time(std::time_t when);

}  // namespace peer
