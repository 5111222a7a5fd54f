/*
 * Tallies drops per reason from the first drop on; only a flush ends the interval, so a caller
 * must keep flushing or repeats stay counted and unreported.
 */
#include "drop_log.h"

namespace station {

std::string drop_log_note(DropLog& log, const std::string& reason, const std::string& line,
                          long long now_ms) {
    if (log.interval_start_ms < 0)
        log.interval_start_ms = now_ms;
    // A reason not yet in the map starts at 0, so just its first drop passes.
    if (log.logged[reason]++ == 0)
        return line;
    ++log.suppressed[reason];
    return {};
}

std::vector<std::string> drop_log_flush(DropLog& log, long long now_ms, bool final) {
    std::vector<std::string> lines;
    if (log.interval_start_ms < 0)
        return lines;
    const long long elapsed_ms = now_ms - log.interval_start_ms;
    if (!final && elapsed_ms < log.interval_ms)
        return lines;
    for (const auto& [reason, count] : log.suppressed) {
        // Rounds up to whole seconds: 10001 ms gives 11.
        lines.push_back(std::to_string(count) + " more datagram(s) dropped (" + reason +
                        ") in the last " + std::to_string((elapsed_ms + 999) / 1000) +
                        " s, not logged one by one");
    }
    log.logged.clear();
    log.suppressed.clear();
    // Idle again until the next drop sets the start.
    log.interval_start_ms = -1;
    return lines;
}

}  // namespace station
