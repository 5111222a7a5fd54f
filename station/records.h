#pragma once
// Test records: one per unit run, from its banner to its end marker, written
// to the station's database as the unit's messages and answers arrive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database.h"

namespace station {

constexpr const char* VERDICT_PASS = "PASS";
constexpr const char* VERDICT_FAIL = "FAIL";
constexpr const char* VERDICT_INCOMPLETE = "INCOMPLETE";

struct MessageRecord {
    std::string at;
    int status = 0;
    std::string text;
};

struct QuestionRecord {
    std::string asked_at;
    std::string answered_at;  // empty while not answered
    std::string text;
    std::optional<int> answer;  // nothing: not answered (see unanswered_reason)
    std::string answered_by;    // operator, fixed answer, script; empty while not answered
    std::int64_t wait_ms = 0;   // 0 while not answered
};

struct RunRecord {
    std::int64_t id = 0;
    std::string unit;
    std::optional<std::string> station;  // the station that ran it; nothing for older rows
    std::optional<std::string> banner;   // nothing for a run first seen mid-way
    std::optional<std::string> mac_address;
    std::string started_at;
    std::optional<std::string> ended_at;
    std::optional<std::string> verdict;  // nothing while the run goes on
    std::optional<std::string> end_reason;
    std::optional<std::string> kind;            // factory sequence, named tests; once judged
    std::optional<std::string> verdict_reason;  // why the verdict is what it is
    std::vector<MessageRecord> messages;
    std::vector<QuestionRecord> questions;
    std::vector<MessageRecord> discrepancies;  // what the station found wrong (status 4)
};

// Opens a run of unit at the station named station; banner is the MSG_TITLE
// text, if the run began with one.
std::int64_t begin_run(Database& db, const std::string& unit,
                       const std::optional<std::string>& banner, const std::string& at,
                       const std::string& station);

// Appends a status message to a run.
void add_message(Database& db, std::int64_t run_id, const std::string& at, int status,
                 const std::string& text);

// Appends an answered question to a run.
void add_question(Database& db, std::int64_t run_id, const QuestionRecord& question);

// Records a question as asked in a run by the request with the (counted) xid,
// not yet answered; a question already recorded for that request (asked
// again after a restart of the station) is kept as it is.
void ask_question(Database& db, std::int64_t run_id, std::int64_t xid, const std::string& asked_at,
                  const std::string& text);

// Records the answer to the question the request with xid asked in the run.
// A question that has an answer keeps it (the first answer is the one the
// unit got); one not recorded as asked is recorded, asked at question.asked_at.
void answer_asked_question(Database& db, std::int64_t run_id, std::int64_t xid,
                           const QuestionRecord& question);

// Notes the run's MAC address (reported by the unit or assigned to it).
void set_run_mac(Database& db, std::int64_t run_id, const std::string& mac);

// Notes something the station found wrong with a run (it fails the run).
void add_discrepancy(Database& db, std::int64_t run_id, const std::string& at,
                     const std::string& text);

// The text after prefix of the run's latest message that starts with it.
std::optional<std::string> latest_message_after(Database& db, std::int64_t run_id,
                                                const std::string& prefix);

// Whether the run is still open (no verdict yet).
bool run_is_open(Database& db, std::int64_t run_id);

// Ends a run before its end marker: INCOMPLETE, with the reason.
void abandon_run(Database& db, std::int64_t run_id, const std::string& at,
                 const std::string& reason);

// Ends every open run of the station named station (or naming none, from
// before stations were recorded) that no unit session holds (left by a
// station without sessions). Returns how many.
int abandon_runs_without_session(Database& db, const std::string& at, const std::string& reason,
                                 const std::string& station);

struct RunFilter {
    std::optional<std::string> unit;
    std::optional<std::string> station;  // the runs of this station only
    std::optional<std::int64_t> run_id;
    std::optional<std::size_t> last;         // the last N runs only
    std::optional<std::string> verdict;      // PASS, FAIL or INCOMPLETE
    std::optional<std::string> mac_address;  // matched in any case, colons or dashes
    std::optional<std::string> since;        // YYYY-MM-DD: started on that UTC day or later
    std::optional<std::string> until;        // YYYY-MM-DD: started on that UTC day or earlier
};

// Whether text is one of the verdicts a judged run ends with: PASS, FAIL,
// INCOMPLETE.
bool is_verdict_word(const std::string& text);

// Whether text is a calendar date written YYYY-MM-DD (a day that exists).
bool is_calendar_date(const std::string& text);

// Why the run's questions that have no answer have none: still waiting, the
// unit went on without one, or the run ended first (and how it ended).
std::string unanswered_reason(const RunRecord& run);

// Runs matching the filter, oldest first, with their messages and questions.
std::vector<RunRecord> load_runs(Database& db, const RunFilter& filter);

// At most limit runs matching the filter (and its last), newest first,
// without their messages, questions and discrepancies: for listings.
std::vector<RunRecord> load_run_list(Database& db, const RunFilter& filter, std::size_t limit);

}  // namespace station
