/*
 * Writes and reads what the station keeps about a unit's runs, as prepared statements on the
 * caller's Database. The id from begin_run keys the messages, questions and discrepancies added
 * later, and a run counts as open while its verdict is NULL; the functions here that end runs
 * touch open ones only. Reading goes through select_runs, which turns a RunFilter into one query,
 * newest run first. load_run_list passes that result on, while load_runs turns it round and fills
 * in the rows that belong to each run. None of these functions issues a BEGIN or COMMIT, so
 * grouping writes is up to the caller.
 */
#include "records.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "wire.h"

namespace station {

// The database picks the id and RETURNING hands it back as a row of the insert itself, so no
// second query is needed to find it. A missing banner is stored as NULL, which stays distinct from
// an empty one.
std::int64_t begin_run(Database& db, const std::string& unit,
                       const std::optional<std::string>& banner, const std::string& at,
                       const std::string& station) {
    Statement insert =
        prepare_kept(db,
                     "INSERT INTO runs (unit, banner, started_at, station) VALUES (?1, ?2, ?3, ?4) "
                     "RETURNING id");
    bind_text(insert, 1, unit);
    if (banner) {
        bind_text(insert, 2, *banner);
    } else {
        bind_null(insert, 2);
    }
    bind_text(insert, 3, at);
    bind_text(insert, 4, station);
    // Without a row there is no id to file the run's messages under, so this throws rather than
    // return a made-up one.
    if (!step(db, insert))
        throw std::runtime_error("INSERT INTO runs: no id returned");
    std::int64_t id = column_int(insert, 0);
    // The id is copied out first, because a column belongs to the row the statement stands on.
    step_done(db, insert);
    return id;
}

// load_runs sorts by row id and not by at, so messages with equal times keep the order in which
// they were added.
void add_message(Database& db, std::int64_t run_id, const std::string& at, int status,
                 const std::string& text) {
    Statement insert =
        prepare_kept(db, "INSERT INTO messages (run_id, at, status, text) VALUES (?1, ?2, ?3, ?4)");
    bind_int(insert, 1, run_id);
    bind_text(insert, 2, at);
    bind_int(insert, 3, status);
    bind_text(insert, 4, text);
    step_done(db, insert);
}

// Sets no xid and has no conflict clause, so it cannot find a row that ask_question wrote: such a
// question is completed by answer_asked_question, and using this one instead would record it
// twice.
void add_question(Database& db, std::int64_t run_id, const QuestionRecord& question) {
    Statement insert =
        prepare_kept(db,
                     "INSERT INTO questions (run_id, asked_at, answered_at, text, "
                     "answer, answered_by, wait_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    bind_int(insert, 1, run_id);
    bind_text(insert, 2, question.asked_at);
    bind_text(insert, 3, question.answered_at);
    bind_text(insert, 4, question.text);
    // The question must carry an answer: 0 stored for a missing one reads back as an answer, since
    // load_runs takes only NULL for none.
    bind_int(insert, 5, question.answer.value_or(0));
    bind_text(insert, 6, question.answered_by);
    bind_int(insert, 7, question.wait_ms);
    step_done(db, insert);
}

// The pair of run_id and xid identifies the question, and ON CONFLICT needs a unique constraint on
// those two columns. The answer column is left unset, which is the mark answer_asked_question
// looks for.
void ask_question(Database& db, std::int64_t run_id, std::int64_t xid, const std::string& asked_at,
                  const std::string& text) {
    Statement insert = prepare_kept(db,
                                    "INSERT INTO questions (run_id, xid, asked_at, text) VALUES "
                                    "(?1, ?2, ?3, ?4) ON CONFLICT (run_id, xid) DO NOTHING");
    bind_int(insert, 1, run_id);
    bind_int(insert, 2, xid);
    bind_text(insert, 3, asked_at);
    bind_text(insert, 4, text);
    step_done(db, insert);
}

// Three cases meet in this statement. With no row, the whole question is inserted; with an
// unanswered row, the four answer columns are filled and asked_at and text stay as first recorded;
// with an answered row, the WHERE clause fails and nothing changes, without an error. Asked at t1,
// then answered 6 at t6 and 7 at t7, the row keeps t1, t6 and 6.
void answer_asked_question(Database& db, std::int64_t run_id, std::int64_t xid,
                           const QuestionRecord& question) {
    // One statement whether or not the question's row is there: no answer
    // needs to come back before the transaction's next command.
    Statement upsert = prepare_kept(
        db,
        "INSERT INTO questions (run_id, xid, asked_at, text, answered_at, answer, answered_by, "
        "wait_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (run_id, xid) DO UPDATE "
        "SET answered_at = excluded.answered_at, answer = excluded.answer, answered_by = "
        "excluded.answered_by, wait_ms = excluded.wait_ms WHERE questions.answer IS NULL");
    bind_int(upsert, 1, run_id);
    bind_int(upsert, 2, xid);
    bind_text(upsert, 3, question.asked_at);
    bind_text(upsert, 4, question.text);
    bind_text(upsert, 5, question.answered_at);
    bind_int(upsert, 6, question.answer.value_or(0));
    bind_text(upsert, 7, question.answered_by);
    bind_int(upsert, 8, question.wait_ms);
    step_done(db, upsert);
}

// Does not look at the verdict, so it also works on an ended run, and a later address replaces an
// earlier one. The text is stored as given; select_runs evens out case and dashes when it
// compares.
void set_run_mac(Database& db, std::int64_t run_id, const std::string& mac) {
    Statement update = prepare_kept(db, "UPDATE runs SET mac_address = ?1 WHERE id = ?2");
    bind_text(update, 1, mac);
    bind_int(update, 2, run_id);
    step_done(db, update);
}

// Only stores the row. The run's verdict is not touched here, so the run stays open until
// something ends it.
void add_discrepancy(Database& db, std::int64_t run_id, const std::string& at,
                     const std::string& text) {
    Statement insert =
        prepare_kept(db, "INSERT INTO run_discrepancies (run_id, at, text) VALUES (?1, ?2, ?3)");
    bind_int(insert, 1, run_id);
    bind_text(insert, 2, at);
    bind_text(insert, 3, text);
    step_done(db, insert);
}

// An id that is not in the table gives no row either, so false means not open, not necessarily
// ended.
bool run_is_open(Database& db, std::int64_t run_id) {
    Statement open = prepare_kept(db, "SELECT 1 FROM runs WHERE id = ?1 AND verdict IS NULL");
    bind_int(open, 1, run_id);
    return step(db, open);
}

// The verdict test in the WHERE clause makes the first ending final: a run that has a verdict
// keeps its time, verdict and reason, and the call passes quietly. Testing and writing in one
// statement also spares the caller a run_is_open check that could be outdated by the time of the
// update.
void abandon_run(Database& db, std::int64_t run_id, const std::string& at,
                 const std::string& reason) {
    Statement update = prepare_kept(db,
                                    "UPDATE runs SET ended_at = ?1, verdict = 'INCOMPLETE', "
                                    "end_reason = ?2 WHERE id = ?3 AND verdict IS NULL");
    bind_text(update, 1, at);
    bind_text(update, 2, reason);
    bind_int(update, 3, run_id);
    step_done(db, update);
}

int abandon_runs_without_session(Database& db, const std::string& at, const std::string& reason,
                                 const std::string& station) {
    // The subquery must leave out NULL run ids. NOT IN over a list holding a NULL is never true,
    // so a single session without a run would otherwise keep every run from being ended.
    Statement update = prepare_kept(db,
                                    "UPDATE runs SET ended_at = ?1, verdict = 'INCOMPLETE', "
                                    "end_reason = ?2 WHERE verdict IS NULL "
                                    "AND (station = ?3 OR station IS NULL) AND id NOT IN "
                                    "(SELECT run_id FROM unit_sessions WHERE run_id IS NOT NULL)");
    bind_text(update, 1, at);
    bind_text(update, 2, reason);
    bind_text(update, 3, station);
    step_done(db, update);
    return static_cast<int>(rows_changed(db, update));
}

namespace {

// Keeps NULL apart from an empty text: the first gives nothing, the second an empty string.
std::optional<std::string> optional_text(Statement& statement, int column) {
    if (column_is_null(statement, column))
        return std::nullopt;
    return column_text(statement, column);
}

}  // namespace

// Looks at the run alone and never at its questions, so the result only makes sense for a question
// whose answer is missing.
std::string unanswered_reason(const RunRecord& run) {
    if (!run.verdict)
        return "waiting for an answer";
    // This text has to match the end_reason stored for a run that finish_run ends; if the two
    // drift apart, such runs fall through to the last line.
    if (run.end_reason && *run.end_reason == "end marker")
        return "the unit went on without an answer";
    // The verdict is set by now, which matters because value_or evaluates its argument even when
    // there is an end_reason. A run abandoned with "went silent" gives "the run ended first: went
    // silent".
    return "the run ended first: " + run.end_reason.value_or(*run.verdict);
}

// Comparing through std::string compares the characters, not the pointers, and exactly: "pass" and
// "PASS " are both refused.
bool is_verdict_word(const std::string& text) {
    return text == VERDICT_PASS || text == VERDICT_FAIL || text == VERDICT_INCOMPLETE;
}

// The strict form matters because select_runs compares days as text and does not check them
// itself: "2026-2-20" would sort after "2026-12-20". The length is tested first, so the fixed
// positions read below exist.
bool is_calendar_date(const std::string& text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    // std::stoi accepts a sign or leading blanks and stops quietly at a letter, so "+026" or "1a"
    // must be turned away before it is called.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    const int year = std::stoi(text.substr(0, 4));
    const int month = std::stoi(text.substr(5, 2));
    const int day = std::stoi(text.substr(8, 2));
    if (month < 1 || month > 12 || day < 1)
        return false;
    // 2024 is a leap year by the first half and 2000 by the second; 1900 divides by 100 but not by
    // 400 and is not one.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is 1 to 12 here, so the index stays within the table. February 2024 allows 28 + 1
    // = 29 days, while 2026-04-31 fails on 31 > 30.
    return day <= kDaysInMonth[month - 1] + (month == 2 && leap ? 1 : 0);
}

namespace {

// NULL is what switches a filter off in select_runs, so an unset field has to be bound as NULL and
// not as an empty text.
void bind_optional_text(Statement& statement, int index, const std::optional<std::string>& text) {
    if (text) {
        bind_text(statement, index, *text);
    } else {
        bind_null(statement, index);
    }
}

// The runs' own rows matching filter, newest first, at most limit of them.
std::vector<RunRecord> select_runs(Database& db, const RunFilter& filter, std::size_t limit) {
    // A database of an older schema opened read-only lacks the judgement's
    // columns (version 2) and the station's (version 3).
    const int version = schema_version(db);
    // NULL stands in for a column the schema lacks, so the result columns keep their numbers in
    // every version. Where station is missing, a station filter compares with NULL and matches no
    // run.
    const bool judged = version >= 2;
    const std::string station_column = version >= 3 ? "station" : "NULL";
    // Dates compare as the day part of the ISO UTC start time: the same
    // fixed-width form, so any collation orders them alike.
    std::string sql = std::string(
                          "SELECT id, unit, banner, mac_address, started_at, ended_at, verdict, "
                          "end_reason, ") +
                      (judged ? "kind, verdict_reason, " : "NULL, NULL, ") + station_column +
                      " FROM runs WHERE (CAST(?1 AS TEXT) IS NULL OR unit = CAST(?1 AS TEXT)) "
                      "AND (CAST(?2 AS BIGINT) IS NULL OR id = CAST(?2 AS BIGINT)) "
                      "AND (CAST(?4 AS TEXT) IS NULL OR " +
                      station_column +
                      " = CAST(?4 AS TEXT)) "
                      "AND (CAST(?5 AS TEXT) IS NULL OR verdict = CAST(?5 AS TEXT)) "
                      // A unit's own words may write its address with dashes.
                      "AND (CAST(?6 AS TEXT) IS NULL OR REPLACE(UPPER(mac_address), '-', ':') = "
                      "REPLACE(UPPER(CAST(?6 AS TEXT)), '-', ':')) "
                      "AND (CAST(?7 AS TEXT) IS NULL OR SUBSTR(started_at, 1, 10) >= CAST(?7 AS "
                      "TEXT)) "
                      "AND (CAST(?8 AS TEXT) IS NULL OR SUBSTR(started_at, 1, 10) <= CAST(?8 AS "
                      "TEXT)) "
                      "ORDER BY id DESC LIMIT ?3";
    // The SQL text depends on the schema version and not on the filter: an unset field is bound as
    // NULL and its IS NULL half lets each row through. The CASTs give a parameter its type even
    // where it is only tested for NULL.
    Statement runs = prepare_kept(db, sql);
    bind_optional_text(runs, 1, filter.unit);
    if (filter.run_id) {
        bind_int(runs, 2, *filter.run_id);
    } else {
        bind_null(runs, 2);
    }
    // The smaller of limit and last wins: 2 and 3 give 2, 2 and 1 give 1. load_runs passes the
    // largest size_t, which with 64 bits would turn negative in the cast below without the third
    // bound.
    const std::size_t most =
        std::min<std::size_t>({limit, filter.last.value_or(limit),
                               static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())});
    bind_int(runs, 3, static_cast<std::int64_t>(most));
    bind_optional_text(runs, 4, filter.station);
    bind_optional_text(runs, 5, filter.verdict);
    bind_optional_text(runs, 6, filter.mac_address);
    bind_optional_text(runs, 7, filter.since);
    bind_optional_text(runs, 8, filter.until);
    std::vector<RunRecord> records;
    // The numbers follow the SELECT list, so a column added there must be read here at the same
    // position.
    while (step(db, runs)) {
        RunRecord run;
        run.id = column_int(runs, 0);
        run.unit = column_text(runs, 1);
        run.banner = optional_text(runs, 2);
        run.mac_address = optional_text(runs, 3);
        run.started_at = column_text(runs, 4);
        run.ended_at = optional_text(runs, 5);
        run.verdict = optional_text(runs, 6);
        run.end_reason = optional_text(runs, 7);
        run.kind = optional_text(runs, 8);
        run.verdict_reason = optional_text(runs, 9);
        run.station = optional_text(runs, 10);
        records.push_back(std::move(run));
    }
    return records;
}

}  // namespace

// Empty messages, questions and discrepancies in these records mean not loaded, not that the run
// has none.
std::vector<RunRecord> load_run_list(Database& db, const RunFilter& filter, std::size_t limit) {
    return select_runs(db, filter, limit);
}

// The query has to sort newest first for its LIMIT to pick the last N runs, so the order is turned
// round afterwards. With runs 1 to 4 and last = 2 it yields 4, 3 and this returns 3, 4.
std::vector<RunRecord> load_runs(Database& db, const RunFilter& filter) {
    const bool judged = schema_version(db) >= 2;
    std::vector<RunRecord> records =
        select_runs(db, filter, std::numeric_limits<std::size_t>::max());
    std::vector<RunRecord> oldest_first(records.rbegin(), records.rend());

    Statement messages =
        prepare_kept(db, "SELECT at, status, text FROM messages WHERE run_id = ?1 ORDER BY id");
    Statement questions = prepare_kept(db,
                                       "SELECT asked_at, answered_at, text, answer, answered_by, "
                                       "wait_ms FROM questions WHERE run_id = ?1 ORDER BY id");
    for (RunRecord& run : oldest_first) {
        // One statement serves all the runs, so it is rewound before the next id is bound; it
        // still stands at the end of the previous run's rows.
        reset(messages);
        bind_int(messages, 1, run.id);
        while (step(db, messages)) {
            run.messages.push_back(MessageRecord{column_text(messages, 0),
                                                 static_cast<int>(column_int(messages, 1)),
                                                 column_text(messages, 2)});
        }
        reset(questions);
        bind_int(questions, 1, run.id);
        while (step(db, questions)) {
            QuestionRecord question;
            question.asked_at = column_text(questions, 0);
            question.text = column_text(questions, 2);
            // A NULL answer alone marks a question as unanswered. The other answer columns are
            // then not read, and the record keeps its empty texts and a wait of 0.
            if (!column_is_null(questions, 3)) {
                question.answered_at = column_text(questions, 1);
                question.answer = static_cast<int>(column_int(questions, 3));
                question.answered_by = column_text(questions, 4);
                question.wait_ms = column_int(questions, 5);
            }
            run.questions.push_back(std::move(question));
        }
    }
    // A schema before version 2 is taken to have no run_discrepancies table, and preparing a query
    // on a missing table would fail.
    if (!judged)
        return oldest_first;
    Statement discrepancies =
        prepare_kept(db, "SELECT at, text FROM run_discrepancies WHERE run_id = ?1 ORDER BY id");
    for (RunRecord& run : oldest_first) {
        reset(discrepancies);
        bind_int(discrepancies, 1, run.id);
        // The table has no status column, so each row is given the failure status here to fit a
        // MessageRecord.
        while (step(db, discrepancies)) {
            run.discrepancies.push_back(MessageRecord{column_text(discrepancies, 0),
                                                      wire::message_failure,
                                                      column_text(discrepancies, 1)});
        }
    }
    return oldest_first;
}

}  // namespace station
