/*
 * Carries a unit's question from its arrival to the recorded answer and the reply. put_question
 * builds the question; ask answers it from the script or the fixed answer, or queues it for the
 * terminal and the web page. Every answer goes through answer_question, which stores it with the
 * unit's session and leaves the reply to a batch step run after the commit. An answer that could
 * not be stored moves to unrecorded, where retry_unrecorded_answer finds it when the same request
 * comes again. question_shown tells whether the front question's prompt stands on the console;
 * code that interrupts the prompt clears it, and show_question prints it anew.
 */
#include "questions.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "answer_script.h"
#include "console.h"
#include "operator_view.h"
#include "records.h"
#include "replay_cache.h"
#include "request_path.h"
#include "time_text.h"

namespace station {

namespace {

bool starts_with(const std::string& text, const std::string& prefix) {
    // A text shorter than the prefix compares as unequal, so no length check is needed.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The question is no longer offered on its unit's tile (it has an answer).
void take_question_off_tile(Station& station, const Question& question) {
    change_tile(station.io, station.units[question.unit_key].session.unit,
                [id = question.id](UnitTile& tile) {
                    auto& waiting = tile.questions;
                    waiting.erase(
                        std::remove_if(waiting.begin(), waiting.end(),
                                       [id](const TileQuestion& q) { return q.id == id; }),
                        waiting.end());
                });
}

// What answers from the web page are recorded as answered by, followed by
// the browser's address.
const std::string kWebPageAnswer = "web page";

// How many answered questions are remembered for web answers that come second.
constexpr std::size_t kAnswersRemembered = 1024;

void remember_answer(Station& station, std::uint64_t id, const std::string& how) {
    // Ids are given by ask only to questions it queues, counting up before use; web answers refer
    // to questions by them.
    if (id == 0)
        return;
    station.answered_questions[id] = how;
    // An answer dropped here is no longer known as answered: a late web answer to it is told that
    // no such question is waiting.
    while (station.answered_questions.size() > kAnswersRemembered)
        station.answered_questions.erase(station.answered_questions.begin());
}

// Takes the answer into the batch with the unit's session; it is shown and
// sent once the batch commits. When the database refuses, the answer is kept
// and sent once it is recorded, when the unit asks again.
void answer_question(Station& station, RequestBatch& batch, const Question& question, int answer,
                     const std::string& by, long long answered_ms) {
    // The batch steps keep this key and look the unit up again when they run, rather than holding
    // a reference to it.
    const std::uint32_t key = question.unit_key;
    Unit& unit = station.units[key];
    QuestionRecord entry;
    entry.asked_at = iso_utc_text(question.asked_wall_ms);
    entry.answered_at = iso_utc_text(answered_ms);
    entry.text = question.text;
    entry.answer = answer;
    entry.answered_by = by;
    // Taken from the steady clock, so setting the system time during the wait does not distort it;
    // the two texts above use wall time.
    entry.wait_ms = steady_ms() - question.asked_steady_ms;
    Bytes reply = build_reply(question.header, int_payload(answer));
    // Copied before anything changes: a rollback restores the database but not the session in
    // memory, so both failure paths below put this copy back.
    SessionRow before = unit.session;
    try {
        // Does nothing when the caller's batch is open already. The Transaction after it is then a
        // savepoint, so a refusal here leaves the batch's earlier requests in place.
        batch.begin();
        Transaction transaction(*station.db);
        // In the run that asked it, even one that has ended since.
        answer_asked_question(*station.db, question.run_id, question.xid, entry);
        // The reply is noted before the session is saved, so the saved session is the one that
        // knows of it. Answer and session are stored together or not at all.
        replay_note_reply(unit.session.replays, question.request, reply);
        save_session(*station.db, session_of(station, unit));
        transaction.commit();
    } catch (const std::exception& error) {
        // Must come before the undo below. If two answers of one batch take a unit's session from
        // S0 to S1 and the second fails on the way to S2, this restores S1 and the undo then
        // restores S0. The other way round, S1 would stay although it was rolled back.
        unit.session = std::move(before);
        writes_failed(station, "an answer", error.what());
        station.unrecorded.push_back(UnrecordedAnswer{question, answer, by, answered_ms});
        // The error may have ended the whole transaction, and with it the requests taken earlier.
        // This answer has no step in the batch yet, so the undo does not keep it a second time.
        if (!batch.open())
            batch.undo();
        return;
    }
    // The steps outlive this call and the caller's question, so they hold copies. Only station is
    // held by reference and must outlive the batch.
    UnrecordedAnswer taken{question, answer, by, answered_ms};
    batch.add(
        [&station, key, taken, reply = std::move(reply)] {
            // Only a finished commit shows that the database records again, so the alarm is
            // lowered here and not after the savepoint.
            writes_succeeded(station);
            Unit& answered = station.units[key];
            note(station, answered,
                 "answer to \"" + taken.question.text + "\": " + answer_words(taken.answer) + " (" +
                     taken.by + ")");
            // Lowered only once the answer is committed: a question whose answer is kept in
            // unrecorded still counts as waiting.
            --answered.questions_waiting;
            answered.last_heard_ms = steady_ms();
            remember_answer(station, taken.question.id,
                            answer_words(taken.answer) + " by " + taken.by);
            change_tile(station.io, answered.session.unit, [&taken](UnitTile& tile) {
                tile.last_answer =
                    TileAnswer{taken.question.text, taken.answer, taken.by, taken.answered_wall_ms};
            });
            // Answers by "script" or "fixed answer" are given without a person. They do not count
            // here and pass on the time the request was read.
            const bool operator_answered =
                taken.by == "operator" || starts_with(taken.by, kWebPageAnswer);
            if (operator_answered)
                ++station.counters.answered_after_question;
            // With -1 no service time is given, as the delay was a person's and not the station's.
            send_reply(station, taken.question.to, taken.question.local, reply,
                       operator_answered ? -1 : taken.question.read_us);
        },
        [&station, key, taken, before = std::move(before)] {
            // Steps are undone newest first, so with several answers for one unit the oldest
            // session is put back last and stays.
            station.units[key].session = before;
            station.unrecorded.push_back(taken);
        });
}

// Puts a question to the operator, or answers it from the script or the
// fixed answer (taken into answers).
void ask(Station& station, RequestBatch& answers, Question question) {
    // The script comes before the fixed answer, which serves only when the script yields none. A
    // question answered either way is not queued and gets no place on the tile; its prompt is
    // ended with a newline here because nobody will type one.
    if (auto answer = take_scripted_answer(station.settings.answer_script)) {
        console_write(station, question_prompt(station.units[question.unit_key].session.unit,
                                               question.text, station.io.colour) +
                                   "\n");
        // Only taken into the caller's batch: the note and the reply wait until the caller has
        // committed and released it.
        answer_question(station, answers, question, *answer, "script", wall_clock_ms());
        return;
    }
    if (station.settings.fixed_answer) {
        console_write(station, question_prompt(station.units[question.unit_key].session.unit,
                                               question.text, station.io.colour) +
                                   "\n");
        answer_question(station, answers, question, *station.settings.fixed_answer, "fixed answer",
                        wall_clock_ms());
        return;
    }
    // Nobody can answer on the terminal or on a page. The question is queued all the same; this
    // line only tells why the unit hears nothing.
    if ((station.io.operator_fd < 0 || station.operator_closed) && station.io.board == nullptr) {
        log_line(station.io,
                 "a question waits for an operator, but there is no operator input "
                 "(give --answer or --answer-script)");
    }
    question.id = ++station.questions_asked;
    // The tile's copy is made before the question is moved into the queue below.
    change_tile(station.io, station.units[question.unit_key].session.unit,
                [asked = TileQuestion{question.id, question.text, question.asked_wall_ms}](
                    UnitTile& tile) { tile.questions.push_back(asked); });
    station.questions.push_back(std::move(question));
    // Prints nothing when a prompt is on show already; the new question then waits its turn behind
    // the front one.
    show_question(station);
}

// A terminal answer typed this soon after the web page answered the question
// on show was meant for that one.
constexpr long long kTerminalAnswerOverlapMs = 2000;

// Takes one line typed on the terminal as the answer to the front question. A line that is no
// answer leaves the question in the queue and prompts again.
void take_operator_line(Station& station, const std::string& line) {
    if (station.questions.empty()) {
        if (line.find_first_not_of(" \t\r") != std::string::npos)
            log_line(station.io, "no question is waiting; input ignored: " + line);
        return;
    }
    auto answer = operator_answer(line);
    // The operator's line end was echoed on a terminal; elsewhere end the prompt.
    if (!isatty(fileno(station.io.console)))
        console_put(station.io, "\n");
    // The typed line has ended the prompt, so the flag is cleared directly; console_write would
    // otherwise put another newline.
    station.question_shown = false;
    if (!answer) {
        // Labelled with the unit the question on show is from, as its prompt is.
        const Unit& asking = station.units[station.questions.front().unit_key];
        console_write(station,
                      note_line(asking.session.unit, "please answer y or n", station.io.colour));
        show_question(station);
        return;
    }
    // If the web page answered the question on show at 10000 ms, a line at 11500 is dropped (1500
    // is less than 2000) and one at 12000 is used. A negative mark means there is no such answer
    // to mind.
    if (station.head_answered_on_web_ms >= 0 &&
        steady_ms() - station.head_answered_on_web_ms < kTerminalAnswerOverlapMs) {
        // Typed for the question the web page has just answered: not for
        // the one now shown, which the operator has hardly seen.
        station.head_answered_on_web_ms = -1;
        console_write(station, note_line("station",
                                         "that answer came just after the web page answered the "
                                         "question; it was not used: answer the question below",
                                         station.io.colour));
        show_question(station);
        return;
    }
    station.head_answered_on_web_ms = -1;
    // Off the queue before it is answered, so that the prompt at the end is for the next question.
    // If the database refuses the answer, the question does not come back here; its answer waits
    // in unrecorded.
    Question question = std::move(station.questions.front());
    station.questions.pop_front();
    take_question_off_tile(station, question);
    // A batch of its own for this one answer, as no caller's batch is at hand; finish_batch must
    // follow, or the reply would never go out.
    RequestBatch answers(*station.db, Durability::disk);
    answer_question(station, answers, question, *answer, "operator", wall_clock_ms());
    finish_batch(station, answers);
    show_question(station);
}

}  // namespace

// Safe to call at any time: it prints only when a question waits and no prompt is on show.
void show_question(Station& station) {
    if (station.question_shown || station.questions.empty())
        return;
    const Question& question = station.questions.front();
    const Unit& unit = station.units[question.unit_key];
    // The front question is not counted: with three in the queue it says 2 more. console_put is
    // enough here, as no prompt is open to be ended.
    if (station.questions.size() > 1) {
        console_put(station.io, note_line(unit.session.unit,
                                          std::to_string(station.questions.size() - 1) +
                                              " more question(s) waiting after this one",
                                          station.io.colour));
    }
    console_put(station.io, question_prompt(unit.session.unit, question.text, station.io.colour));
    station.question_shown = true;
}

void put_question(Station& station, RequestBatch& answers, Unit& unit, const os::Datagram& datagram,
                  const Request& request, const RequestReply& reply, long long read_us) {
    Question asked;
    asked.unit_key = datagram.from.sin_addr.s_addr;
    asked.run_id = reply.run_id;
    asked.xid = reply.xid;
    asked.to = datagram.from.sin_addr;
    asked.local = datagram.local;
    // The whole datagram is kept, because a resend is recognised by comparing its bytes with
    // these.
    asked.request = datagram.bytes;
    asked.header = request.header;
    asked.text = request.text;
    asked.asked_wall_ms = wall_clock_ms();
    asked.asked_steady_ms = steady_ms();
    asked.read_us = read_us;
    // Raised before ask, also for a question answered at once: the released step of every answer
    // lowers it again.
    ++unit.questions_waiting;
    ask(station, answers, std::move(asked));
}

// Returns true when a kept answer was found for this very request, even if the database refuses it
// once more; it is then back in unrecorded for the next resend.
bool retry_unrecorded_answer(Station& station, RequestBatch& batch, std::uint32_t key,
                             const Bytes& request) {
    for (auto at = station.unrecorded.begin(); at != station.unrecorded.end(); ++at) {
        if (at->question.unit_key != key || at->question.request != request)
            continue;
        // Moved out and erased before answering: a new refusal appends to unrecorded, which could
        // invalidate the iterator, and the old entry would stay beside the new one.
        UnrecordedAnswer unrecorded = std::move(*at);
        station.unrecorded.erase(at);
        // The reply goes to a resend: not a service time of its own.
        unrecorded.question.read_us = -1;
        // The time of the original answer is passed on, so the record shows when it was given and
        // not when the retry stored it.
        answer_question(station, batch, unrecorded.question, unrecorded.answer, unrecorded.by,
                        unrecorded.answered_wall_ms);
        return true;
    }
    return false;
}

void read_operator(Station& station) {
    char chunk[512];
    ssize_t n = read(station.io.operator_fd, chunk, sizeof chunk);
    if (n < 0) {
        // Nothing to read now or a signal came in between; the input stays open for a later call.
        if (errno == EAGAIN || errno == EINTR)
            return;
        log_line(station.io, std::string("read operator input: ") + std::strerror(errno));
        station.operator_closed = true;
        return;
    }
    // Zero bytes mean the end of the input. Questions stay queued, as the web page may still
    // answer them.
    if (n == 0) {
        station.operator_closed = true;
        if (!station.questions.empty())
            log_line(station.io, "operator input closed while a question waits");
        return;
    }
    station.operator_input.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    // A read may bring part of a line or several lines. From "y\nn" the y is taken as a line,
    // while the n stays in operator_input until its newline arrives. Each line goes to the
    // question that is at the front by then.
    while ((end = station.operator_input.find('\n')) != std::string::npos) {
        std::string line = station.operator_input.substr(0, end);
        station.operator_input.erase(0, end + 1);
        take_operator_line(station, line);
    }
}

// Needs a board. Every posted answer has its ticket settled exactly once, on whichever path it
// leaves the loop.
void take_web_answers(Station& station) {
    for (WebAnswer& posted : take_web_answers(*station.io.board)) {
        // Looked up by id, so the page may answer any waiting question, while the terminal answers
        // only the front one.
        auto found = std::find_if(station.questions.begin(), station.questions.end(),
                                  [&](const Question& q) { return q.id == posted.question_id; });
        // The unit must match as well as the id, so an answer posted for another unit does not
        // reach this question.
        if (found == station.questions.end() ||
            station.units[found->unit_key].session.unit != posted.unit) {
            auto answered = station.answered_questions.find(posted.question_id);
            settle_web_answer(*station.io.board, posted.ticket,
                              WebAnswerOutcome{false, answered != station.answered_questions.end()
                                                          ? "already answered " + answered->second
                                                          : "no such question is waiting"});
            continue;
        }
        // Checked while the question is still queued, so a bad value leaves it waiting for a
        // proper answer.
        if (posted.answer != wire::answer_yes && posted.answer != wire::answer_no) {
            settle_web_answer(*station.io.board, posted.ticket,
                              WebAnswerOutcome{false, "an answer is yes or no"});
            continue;
        }
        // Worked out before the erase, which invalidates found and puts another question at the
        // front.
        const bool shown_on_terminal = found == station.questions.begin() && station.question_shown;
        Question question = std::move(*found);
        station.questions.erase(found);
        if (shown_on_terminal) {
            console_put(station.io, "\n");
            station.question_shown = false;
            // Lets take_operator_line recognise a line that was typed for this question. A
            // question not on show leaves no mark, since nobody was typing an answer to it.
            station.head_answered_on_web_ms = steady_ms();
        }
        take_question_off_tile(station, question);
        const std::uint64_t id = question.id;
        RequestBatch answers(*station.db, Durability::disk);
        answer_question(station, answers, question, posted.answer, posted.by, wall_clock_ms());
        finish_batch(station, answers);
        // An answer the database refused is kept and sent once it is
        // recorded: taken, but the page must not think the unit has it.
        const bool recorded =
            std::none_of(station.unrecorded.begin(), station.unrecorded.end(),
                         [id](const UnrecordedAnswer& kept) { return kept.question.id == id; });
        // Both ways of failing, a refused write and an undone batch, leave the question in
        // unrecorded, so looking for its id there tells whether the answer was stored. The page is
        // told it was taken in either case.
        settle_web_answer(
            *station.io.board, posted.ticket,
            WebAnswerOutcome{true, "answered " + answer_words(posted.answer) +
                                       (recorded ? ""
                                                 : "; not recorded yet (database writes fail): "
                                                   "the unit gets it once it is")});
    }
    // Once after the loop and not per answer: if the page answers the first two questions
    // together, the second is not prompted for in between.
    show_question(station);
}

}  // namespace station
