#pragma once
// Bounded logging of dropped datagrams: a flood of junk must not fill the
// station's log. The first drop of each reason in an interval is logged in
// full; the rest are counted and summed up in one line when it ends.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace station {

struct DropLog {
    long long interval_ms = 10000;
    long long interval_start_ms = -1;
    std::map<std::string, std::uint64_t> logged;  // drops logged in full this interval, by reason
    std::map<std::string, std::uint64_t> suppressed;  // drops only counted this interval, by reason
};

// Notes a drop at now_ms. Returns the line to log (line itself for the first
// of its reason in the interval), or an empty text when it is only counted.
std::string drop_log_note(DropLog& log, const std::string& reason, const std::string& line,
                          long long now_ms);

// The summary lines of an interval that is over at now_ms (or of the current
// one when final is set), one per reason with drops not logged; starts a new
// interval when one was over.
std::vector<std::string> drop_log_flush(DropLog& log, long long now_ms, bool final = false);

}  // namespace station
