/*
 * Turns the text of a packet capture into request/reply exchanges, reply-time figures and lists of
 * problems. The parser yields frames in file order; pairing walks them once, so a reply matches
 * only a request that came earlier, and then sorts the answered exchanges' times into two lists.
 * Percentiles are taken from such lists. The two problem checks read the finished pairing and
 * change nothing: one asks whether the capture can be relied on, the other whether the station
 * answered properly. No state is kept between calls.
 */
#include "station_replies.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "protocol/codes.h"

namespace station_load {
namespace {

// A missing or non-numeric key counts as 0. The contains test must come first, because operator[]
// on a const json object requires the key to exist.
double count_of(const nlohmann::json& stats, const char* key) {
    if (!stats.is_object() || !stats.contains(key) || !stats[key].is_number())
        return 0;
    return stats[key].get<double>();
}

// Counts arrive as doubles; without the cast, 12 would print as "12.000000".
std::string count_text(double value) {
    return std::to_string(static_cast<long long>(value));
}

}  // namespace

CaptureFile parse_capture(const std::string& text) {
    CaptureFile capture;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        // Stays false for an unknown kind as well as for a line with bad fields, so both end in
        // the throw below.
        bool read = false;
        if (kind == "frame") {
            WireFrame frame;
            read = static_cast<bool>(words >> frame.ns >> frame.source >> frame.source_port >>
                                     frame.destination >> frame.destination_port >> frame.command >>
                                     frame.xid >> frame.length >> frame.text);
            // "-" stands in the file for an empty text, since an empty last field would make the
            // extraction above fail.
            if (frame.text == "-")
                frame.text.clear();
            capture.frames.push_back(std::move(frame));
        } else if (kind == "end") {
            std::string frames_word, kernel_word, drops_word;
            unsigned long long frames = 0, kernel_frames = 0;
            read = static_cast<bool>(words >> frames_word >> frames >> kernel_word >>
                                     kernel_frames >> drops_word >> capture.kernel_drops) &&
                   frames_word == "frames" && drops_word == "kernel_drops";
            // The end line's count must match the frames parsed so far: "end frames 3" after two
            // frame lines throws.
            if (read && frames != capture.frames.size())
                throw std::runtime_error("capture line " + std::to_string(number) + ": says " +
                                         std::to_string(frames) + " frames, but " +
                                         std::to_string(capture.frames.size()) + " came before");
            // A text without an end line doesn't throw; it returns with ended false, which
            // capture_problems reports.
            capture.ended = read;
        }
        if (!read)
            throw std::runtime_error("capture line " + std::to_string(number) +
                                     ": not a frame or end line: " + line);
    }
    return capture;
}

CaptureFile read_capture(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("open " + path + ": the station's capture is missing");
    std::stringstream text;
    text << file.rdbuf();
    // The parser knows only line numbers, so the path is put in front of its message here.
    try {
        return parse_capture(text.str());
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(path + ": " + error.what());
    }
}

ReplyPairing pair_replies(const std::vector<WireFrame>& frames,
                          const std::string& station_address) {
    ReplyPairing pairing;
    // Holds indexes, not pointers, because the exchanges vector may reallocate as it grows.
    // Entries are never erased, so a copy sent after the reply still joins its first exchange.
    std::map<std::tuple<std::string, int, int>, std::size_t> open;  // request -> exchange
    for (const WireFrame& frame : frames) {
        const bool reply = frame.source == station_address && frame.source_port == wire::host_port;
        // Without a command and xid there is no key to pair by, so these frames are counted before
        // either direction is.
        if (frame.command < 0) {
            ++pairing.unheaded_frames;
            continue;
        }
        if (reply) {
            ++pairing.reply_frames;
            // A reply's destination is the unit that asked, so it takes the place the source has
            // in a request's key.
            auto found = open.find({frame.destination, frame.command, frame.xid});
            if (found == open.end()) {
                ++pairing.orphan_replies;
                continue;
            }
            Exchange& exchange = pairing.exchanges[found->second];
            // Only the first reply sets the time and text; later ones just raise the count.
            if (exchange.replies++ == 0) {
                exchange.first_reply_ns = frame.ns;
                exchange.reply_text = frame.text;
            }
            continue;
        }
        if (frame.destination_port != wire::host_port)
            continue;
        ++pairing.request_frames;
        // The size passed here is the index the new exchange gets from the push_back below. If the
        // key is already known, the stored index stays and the frame counts as a retransmit.
        auto [at, fresh] =
            open.try_emplace({frame.source, frame.command, frame.xid}, pairing.exchanges.size());
        if (fresh) {
            Exchange exchange;
            exchange.unit = frame.source;
            exchange.command = frame.command;
            exchange.xid = frame.xid;
            exchange.first_request_ns = frame.ns;
            pairing.exchanges.push_back(std::move(exchange));
        } else {
            ++pairing.retransmits;
        }
        ++pairing.exchanges[at->second].copies;
    }
    for (const Exchange& exchange : pairing.exchanges) {
        if (exchange.replies == 0) {
            ++pairing.unanswered;
            continue;
        }
        // Each resend may earn its own reply: two copies with two replies pass, two copies with
        // three replies are counted.
        if (exchange.replies > exchange.copies)
            ++pairing.over_answered;
        // Subtracts as integers first: nanoseconds since the epoch are too large for a double to
        // hold exactly. A gap of 2,500,000 ns gives 2.5 ms.
        const double ms =
            static_cast<double>(exchange.first_reply_ns - exchange.first_request_ns) / 1e6;
        (exchange.command == wire::message_box ? pairing.question_ms : pairing.reply_ms)
            .push_back(ms);
    }
    return pairing;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The rank counts from 1. For five values, p 50 gives ceil(2.5) = 3, the third smallest at
    // index 2. The clamps keep p 0 on the first value and a rank past the end on the last.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    const auto index = static_cast<std::size_t>(std::max(1.0, rank)) - 1;
    return values[std::min(index, values.size() - 1)];
}

// An empty set leaves all figures at 0, so count tells "no replies" from times of zero. percentile
// sorts its own copy, leaving the caller's order alone.
ReplySpread reply_spread(const std::vector<double>& values) {
    ReplySpread spread;
    spread.count = values.size();
    if (values.empty())
        return spread;
    spread.p50 = percentile(values, 50);
    spread.p99 = percentile(values, 99);
    spread.max = *std::max_element(values.begin(), values.end());
    return spread;
}

std::vector<std::string> capture_problems(const CaptureFile& capture, const ReplyPairing& pairing,
                                          const nlohmann::json& stats, bool station_restarted) {
    std::vector<std::string> problems;
    if (!capture.ended)
        problems.push_back("the capture has no end line: station-reply-clock did not finish it");
    if (capture.kernel_drops > 0)
        problems.push_back("the capture lost " + std::to_string(capture.kernel_drops) +
                           " frames in the kernel: its reply times are not given");
    // The checks above concern the capture alone, so they apply to a restarted station too; those
    // below need its counts.
    if (station_restarted)
        return problems;
    if (!stats.is_object()) {
        problems.push_back("no station figures to compare the capture with");
        return problems;
    }
    // Replies must match exactly, while requests below need only reach the station's count.
    const double replies = count_of(stats, "replies");
    if (pairing.reply_frames != replies)
        problems.push_back("the capture holds " + std::to_string(pairing.reply_frames) +
                           " replies, the station counted " + count_text(replies) +
                           " sent: the capture lost frames, its reply times are not given");
    // Sums the three counts of received requests: 5 requests, 2 repeats and 1 dropped make 8, so a
    // capture with 7 is reported and one with 9 is not.
    const double received =
        count_of(stats, "requests") + count_of(stats, "repeats") + count_of(stats, "dropped");
    if (pairing.request_frames < received)
        problems.push_back("the capture holds " + std::to_string(pairing.request_frames) +
                           " requests, the station counted " + count_text(received) +
                           " received: the capture lost frames, its reply times are not given");
    return problems;
}

// Unanswered and over-answered requests get a line each, naming the unit and xid; orphan replies
// and headerless datagrams belong to no exchange, so they are reported as totals.
std::vector<std::string> pairing_problems(const ReplyPairing& pairing) {
    std::vector<std::string> problems;
    for (const Exchange& exchange : pairing.exchanges) {
        if (exchange.replies == 0)
            problems.push_back(exchange.unit + ": request " + std::to_string(exchange.command) +
                               " xid " + std::to_string(exchange.xid) + " (" +
                               std::to_string(exchange.copies) +
                               " sends) never answered on the wire");
        else if (exchange.replies > exchange.copies)
            problems.push_back(exchange.unit + ": request " + std::to_string(exchange.command) +
                               " xid " + std::to_string(exchange.xid) + " answered " +
                               std::to_string(exchange.replies) + " times for " +
                               std::to_string(exchange.copies) + " sends");
    }
    if (pairing.orphan_replies > 0)
        problems.push_back(std::to_string(pairing.orphan_replies) +
                           " replies on the wire answer no request seen before them");
    if (pairing.unheaded_frames > 0)
        problems.push_back(std::to_string(pairing.unheaded_frames) +
                           " datagrams without a header on the wire");
    return problems;
}

}  // namespace station_load
