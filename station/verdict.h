#pragma once
// A run's verdict from the evidence the station holds: PASS only when it has
// seen every request of the run and the success of every step it must judge.

#include <cstdint>
#include <string>
#include <vector>

#include "records.h"

namespace station {

// What the station knows of one run when its end marker arrives.
struct RunEvidence {
    std::vector<MessageRecord> messages;
    std::vector<QuestionRecord> questions;
    std::vector<std::string> discrepancies;  // the station's notes against the run
    std::uint32_t commands_seen = 0;         // bit N set: a request with code N came
    std::string requests_not_seen;           // xids the unit used that never arrived, e.g. "5, 7-9"
    std::string station_version;             // what the station answers to the version request
};

constexpr const char* KIND_SEQUENCE = "factory sequence";
constexpr const char* KIND_NAMED_TESTS = "named tests";

// An ended run's verdict, what kind of run it was, and why.
struct Judgement {
    std::string verdict;  // PASS or FAIL
    std::string kind;     // KIND_SEQUENCE or KIND_NAMED_TESTS
    std::string reason;   // why, in the operator's words
};

// What the station saw of a run besides its rows: request codes (bit N for
// code N) and the xids it never received.
struct RunTraffic {
    std::uint32_t commands_seen = 0;
    std::string requests_not_seen;
    std::string station_version;  // what the station answers to the version request
};

// Ends a run at its end marker, judged on its recorded messages, questions and
// discrepancies and on traffic. Returns the judgement written.
Judgement finish_run(Database& db, std::int64_t run_id, const std::string& at,
                     const RunTraffic& traffic);

// Judges an ended run. A run with a banner is the factory sequence and needs
// the success of each of its steps; a run without one is a run of named tests,
// judged on the steps seen. Either way a failure message, a question answered
// other than yes, a discrepancy or a request the station never saw fails it, as
// does a success message whose words do not hold: a carried MAC address that
// is no usable unit address, or a version other than the station's.
Judgement judge_run(const RunEvidence& evidence);

}  // namespace station
