#pragma once
// Reply times where the units see them: the capture station-reply-clock
// writes of every port-8000 datagram on the station's bridge, each request
// paired with its reply, and the checks that the capture holds what the
// station counted.
//
// The capture file is text, one item a line:
//   # ...                                                  a comment
//   frame NS SOURCE PORT DESTINATION PORT COMMAND XID LENGTH TEXT
//   end frames N kernel_frames N kernel_drops N            written last
// NS is the kernel's time of the frame (nanoseconds since the epoch); COMMAND,
// XID and LENGTH are the header's (-1 without one); TEXT is the text of a reply
// to the MAC request, "-" for any other frame.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace station_load {

// One datagram to or from port 8000 as the capture saw it.
struct WireFrame {
    std::int64_t ns = 0;
    std::string source;
    int source_port = 0;
    std::string destination;
    int destination_port = 0;
    int command = -1;  // -1: the datagram had no header
    int xid = -1;
    long length = -1;
    std::string text;  // the MAC reply's text; empty otherwise
};

struct CaptureFile {
    std::vector<WireFrame> frames;        // in the order the capture read them
    bool ended = false;                   // its end line is there: written whole
    unsigned long long kernel_drops = 0;  // frames the kernel could not queue for it
};

// The capture in text; throws std::runtime_error naming the line it cannot read.
CaptureFile parse_capture(const std::string& text);

// The capture in the file at path; throws std::runtime_error naming the file
// when it cannot be read, or the line that is wrong.
CaptureFile read_capture(const std::string& path);

// One request of one unit, from the first copy on the wire to its first reply.
struct Exchange {
    std::string unit;
    int command = -1;
    int xid = -1;
    std::int64_t first_request_ns = 0;
    int copies = 0;                   // sends of it seen (1 + retransmits)
    int replies = 0;                  // replies to it seen
    std::int64_t first_reply_ns = 0;  // 0: never answered
    std::string reply_text;           // the first reply's text (the MAC offered)
};

// Every request paired with its reply.
struct ReplyPairing {
    std::vector<Exchange> exchanges;  // in the order of their first copy
    int request_frames = 0;           // datagrams to the station, resends included
    int reply_frames = 0;             // datagrams from the station
    int unheaded_frames = 0;          // datagrams without a header, neither of the above
    int orphan_replies = 0;           // replies with no request of that unit and xid before them
    int unanswered = 0;               // requests with no reply
    int over_answered = 0;            // requests with more replies than copies
    int retransmits = 0;              // request copies after the first of each
    std::vector<double> reply_ms;     // first copy to first reply, questions left out
    std::vector<double> question_ms;  // the same for operator questions
};

// Pairs the frames: a frame from station_address's port 8000 is a reply to
// its destination, every other frame to port 8000 a request of its source.
// A request is the unit's address, command and xid: later copies (the
// unit's resends) count from the first, as the unit waits from then.
ReplyPairing pair_replies(const std::vector<WireFrame>& frames, const std::string& station_address);

// The p-th percentile of values by nearest rank (the smallest value with at
// least p % of the values at or below it); 0 for no values.
double percentile(std::vector<double> values, double p);

// The 50th and 99th percentile and the largest of a set of reply times.
struct ReplySpread {
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    std::size_t count = 0;
};

ReplySpread reply_spread(const std::vector<double>& values);

// Why the capture may not hold every frame the station counted, one line
// each; empty when it holds them all. stats is the station's `--stats`
// report, compared only when the station ran once from start to end (a
// killed station's counts cover its last start only).
std::vector<std::string> capture_problems(const CaptureFile& capture, const ReplyPairing& pairing,
                                          const nlohmann::json& stats, bool station_restarted);

// What is wrong with the exchanges of a round in which every request must be
// answered once: requests never answered, replies to no request, more replies
// to a request than it had sends. Empty when none.
std::vector<std::string> pairing_problems(const ReplyPairing& pairing);

}  // namespace station_load
