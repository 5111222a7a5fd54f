#include "verdict.h"

#include <algorithm>
#include <functional>

#include "mac_pool.h"
#include "protocol/mac_outcome.h"
#include "protocol/step_texts.h"
#include "wire.h"

namespace station {

namespace {

bool starts_with(const std::string& text, const char* prefix) {
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

bool has_message(const RunEvidence& evidence, std::int32_t status, const char* prefix) {
    for (const MessageRecord& message : evidence.messages) {
        if (message.status == status && starts_with(message.text, prefix))
            return true;
    }
    return false;
}

bool has_any_message(const RunEvidence& evidence, const std::vector<const char*>& prefixes) {
    for (const MessageRecord& message : evidence.messages) {
        for (const char* prefix : prefixes) {
            if (starts_with(message.text, prefix))
                return true;
        }
    }
    return false;
}

bool asked(const RunEvidence& evidence, const char* text) {
    for (const QuestionRecord& question : evidence.questions) {
        if (question.text == text)
            return true;
    }
    return false;
}

bool answered_yes(const RunEvidence& evidence, const char* text) {
    for (const QuestionRecord& question : evidence.questions) {
        if (question.text == text && question.answer == wire::answer_yes)
            return true;
    }
    return false;
}

bool requested(const RunEvidence& evidence, std::uint16_t command) {
    // The shift is done before the mask. command must be below 32, the width of commands_seen.
    return (evidence.commands_seen >> command & 1U) != 0;
}

constexpr const char* kLedQuestion = wire::led_question;

// Why the address a unit says it carries is not one it may keep, in words;
// empty when it may.
std::string carried_fault(const std::string& carried) {
    if (carried.empty())
        return "the unit carries no MAC address (its message names none)";
    auto address = parse_mac(carried);
    if (!address)
        return "the unit carries \"" + carried + "\", which is not a MAC address";
    std::string fault = unit_address_fault(*address);
    if (fault.empty())
        return {};
    return "the unit carries " + carried + ", " + fault;
}

// The first success message of the MAC step whose address is not usable.
std::string mac_objection(const RunEvidence& evidence) {
    const std::string prefix = wire::mac_previously_set;
    for (const MessageRecord& message : evidence.messages) {
        if (message.status != wire::message_info || !starts_with(message.text, prefix.c_str()))
            continue;
        std::string fault = carried_fault(message.text.substr(prefix.size()));
        if (!fault.empty())
            return fault;
    }
    return {};
}

// The unit says OK when the version it holds is the one it was given; with
// the station's replies lost it was given nothing, and compared with that.
std::string version_objection(const RunEvidence& evidence) {
    const std::string prefix = wire::flash_version_ok;
    for (const MessageRecord& message : evidence.messages) {
        if (message.status != wire::message_info || !starts_with(message.text, prefix.c_str()))
            continue;
        const std::string reported = message.text.substr(prefix.size());
        if (reported != evidence.station_version)
            return "the unit reports version \"" + reported + "\", not the station's \"" +
                   evidence.station_version + "\"";
    }
    return {};
}

// A step whose success the station can see. It was seen when the request only
// it makes came, its question was asked, or one of its own messages came; what
// shows it passed is its own.
struct Step {
    const char* name;
    bool in_sequence;
    std::uint16_t command;           // a request only this step makes, or 0
    const char* question;            // the operator's question it asks, or nullptr
    const char* taken_as_yes;        // what the unit posts when it takes the answer as yes
    std::vector<const char*> texts;  // the beginnings of the messages it posts
    std::function<bool(const RunEvidence&)> passed;
    // Why its success messages do not hold, in words; empty when they do.
    std::function<std::string(const RunEvidence&)> objection = nullptr;
};

const std::vector<Step>& steps() {
    static const std::vector<Step> table = {
        {"banner",
         true,
         0,
         nullptr,
         nullptr,
         {},
         [](const RunEvidence& e) { return has_message(e, wire::message_title, ""); }},
        {"LED test",
         true,
         0,
         kLedQuestion,
         wire::led_ok,
         {wire::led_ok, wire::led_failed},
         [](const RunEvidence& e) {
             return answered_yes(e, kLedQuestion) &&
                    has_message(e, wire::message_info, wire::led_ok);
         }},
        {"firmware version",
         true,
         wire::get_flash_version,
         nullptr,
         nullptr,
         {wire::flash_version_ok, wire::flash_version_failure},
         [](const RunEvidence& e) {
             return has_message(e, wire::message_info, wire::flash_version_ok);
         },
         version_objection},
        {"clock",
         true,
         wire::get_time,
         nullptr,
         nullptr,
         {wire::date_failure, wire::date_set},
         [](const RunEvidence& e) { return has_message(e, wire::message_info, wire::date_set); }},
        {"MAC address",
         true,
         wire::get_mac_address,
         nullptr,
         nullptr,
         {wire::mac_programmed, wire::mac_previously_set, wire::mac_attempting,
          wire::mac_not_programmed, wire::mac_file_unreadable, wire::mac_none_available},
         [](const RunEvidence& e) {
             return has_message(e, wire::message_info, wire::mac_programmed) ||
                    has_message(e, wire::message_info, wire::mac_previously_set);
         },
         mac_objection},
        {"LAN echo",
         false,
         wire::echo,
         nullptr,
         nullptr,
         {wire::lan_echo_started, wire::lan_echo_passed, wire::lan_echo_failed},
         [](const RunEvidence& e) {
             return has_message(e, wire::message_info, wire::lan_echo_passed);
         }},
    };
    return table;
}

bool step_seen(const Step& step, const RunEvidence& evidence) {
    if (step.name == std::string("banner"))
        return has_message(evidence, wire::message_title, "");
    return (step.command != 0 && requested(evidence, step.command)) ||
           (step.question != nullptr && asked(evidence, step.question)) ||
           has_any_message(evidence, step.texts);
}

// Why a question fails the run, in words: "answered no", "answered other",
// "not answered" (the unit went on without an answer).
std::string refusal(const QuestionRecord& question) {
    if (!question.answer)
        return "not answered";
    return question.answer == wire::answer_no ? "answered no" : "answered other";
}

// The first of the step's questions answered other than yes, or not answered.
const QuestionRecord* refused_question(const Step& step, const RunEvidence& evidence) {
    if (step.question == nullptr)
        return nullptr;
    for (const QuestionRecord& question : evidence.questions) {
        if (question.text == step.question && question.answer != wire::answer_yes)
            return &question;
    }
    return nullptr;
}

// The first failure message that is one of the step's own.
const MessageRecord* failure_of(const Step& step, const RunEvidence& evidence) {
    for (const MessageRecord& message : evidence.messages) {
        if (message.status != wire::message_failure)
            continue;
        for (const char* text : step.texts) {
            if (starts_with(message.text, text))
                return &message;
        }
    }
    return nullptr;
}

// The other tests of the repair bench, named by the message each posts first;
// they post nothing when they pass, so only what they post can fail them.
struct QuietTest {
    const char* name;
    const char* first_message;
    const char* other_first_message;  // a second way the test starts, or nullptr
    std::uint16_t command;            // a request only this test makes, or 0
};

constexpr QuietTest kQuietTests[] = {
    {"flash", wire::flash_test_started, nullptr, 0},
    {"serial", wire::serial_test_started, nullptr, 0},
    {"reset button", wire::reset_test_started, nullptr, 0},
    {"USB", wire::usb_test_started, nullptr, wire::get_usb_count},
    {"memory", wire::memory_test_started, nullptr, 0},
    {"video", wire::video_test_at_800x600, wire::video_test_at_default, wire::activate_video_bars},
};

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace

Judgement judge_run(const RunEvidence& evidence) {
    Judgement judgement;
    const bool sequence = has_message(evidence, wire::message_title, "");
    judgement.kind = sequence ? KIND_SEQUENCE : KIND_NAMED_TESTS;

    std::vector<std::string> failures;
    if (!evidence.requests_not_seen.empty())
        failures.push_back("requests never received: xid " + evidence.requests_not_seen);

    // A step that ran and failed says why: the answer that refused it, else
    // its own failure message; only a step with neither is missing. What a
    // step's reason names is not said again below.
    std::vector<std::string> missing;
    std::vector<std::string> seen;
    std::vector<const MessageRecord*> told;
    std::vector<const QuestionRecord*> refused;
    for (const Step& step : steps()) {
        bool judged = sequence ? step.in_sequence : step_seen(step, evidence);
        if (!judged)
            continue;
        if (step.name != std::string("banner"))
            seen.emplace_back(step.name);
        const std::string objection = step.objection ? step.objection(evidence) : std::string();
        if (!objection.empty()) {
            failures.push_back(std::string(step.name) + " failed: " + objection);
            continue;
        }
        if (step.passed(evidence))
            continue;
        const MessageRecord* failure = failure_of(step, evidence);
        if (const QuestionRecord* question = refused_question(step, evidence)) {
            std::string why = std::string(step.name) + " failed: " + refusal(*question);
            // The unit never had the no (its reply was lost) and went on.
            if (question->answer == wire::answer_no && step.taken_as_yes != nullptr &&
                has_message(evidence, wire::message_info, step.taken_as_yes))
                why += std::string(", yet the unit posted ") + step.taken_as_yes;
            failures.push_back(why);
            refused.push_back(question);
            told.push_back(failure);
        } else if (failure != nullptr) {
            failures.push_back("failure: " + failure->text);
            told.push_back(failure);
        } else {
            missing.emplace_back(step.name);
        }
    }
    for (const MessageRecord& message : evidence.messages) {
        if (message.status == wire::message_failure &&
            std::find(told.begin(), told.end(), &message) == told.end()) {
            failures.push_back("failure: " + message.text);
            break;
        }
    }
    for (const QuestionRecord& question : evidence.questions) {
        if (question.answer != wire::answer_yes &&
            std::find(refused.begin(), refused.end(), &question) == refused.end()) {
            failures.push_back(refusal(question) + ": " + question.text);
            break;
        }
    }
    for (const std::string& discrepancy : evidence.discrepancies)
        failures.push_back("discrepancy: " + discrepancy);

    if (!sequence) {
        for (const QuietTest& test : kQuietTests) {
            const bool started = has_any_message(evidence, {test.first_message}) ||
                                 (test.other_first_message != nullptr &&
                                  has_any_message(evidence, {test.other_first_message}));
            if (started || (test.command != 0 && requested(evidence, test.command)))
                seen.emplace_back(test.name);
        }
    }
    if (!missing.empty())
        failures.push_back("step missing: " + joined(missing));

    if (!failures.empty()) {
        judgement.verdict = VERDICT_FAIL;
        std::string reason;
        for (const std::string& failure : failures)
            reason += (reason.empty() ? "" : "; ") + failure;
        judgement.reason = reason;
        return judgement;
    }
    judgement.verdict = VERDICT_PASS;
    if (sequence) {
        judgement.reason = "every step passed: " + joined(seen);
    } else {
        judgement.reason = seen.empty() ? "named tests, no known step seen; judged on its messages"
                                        : "named tests, judged on the steps seen: " + joined(seen);
    }
    return judgement;
}

Judgement finish_run(Database& db, std::int64_t run_id, const std::string& at,
                     const RunTraffic& traffic) {
    RunFilter filter;
    filter.run_id = run_id;
    std::vector<RunRecord> runs = load_runs(db, filter);
    RunEvidence evidence;
    if (!runs.empty()) {
        evidence.messages = runs[0].messages;
        evidence.questions = runs[0].questions;
        for (const MessageRecord& discrepancy : runs[0].discrepancies)
            evidence.discrepancies.push_back(discrepancy.text);
    }
    evidence.commands_seen = traffic.commands_seen;
    evidence.requests_not_seen = traffic.requests_not_seen;
    evidence.station_version = traffic.station_version;
    Judgement judgement = judge_run(evidence);
    Statement update = prepare_kept(db,
                                    "UPDATE runs SET ended_at = ?1, verdict = ?2, end_reason = "
                                    "'end marker', kind = ?3, verdict_reason = ?4 WHERE id = ?5");
    bind_text(update, 1, at);
    bind_text(update, 2, judgement.verdict);
    bind_text(update, 3, judgement.kind);
    bind_text(update, 4, judgement.reason);
    bind_int(update, 5, run_id);
    step_done(db, update);
    return judgement;
}

// Returns what follows prefix in the matching message with the highest id: an empty text when the
// message is just the prefix, nothing when none matches.
std::optional<std::string> latest_message_after(Database& db, std::int64_t run_id,
                                                const std::string& prefix) {
    // Comparing with substr takes the prefix literally, where LIKE would read % and _ in it as
    // wildcards.
    Statement latest = prepare_kept(db,
                                    "SELECT text FROM messages WHERE run_id = ?1 AND "
                                    "substr(text, 1, length(?2)) = ?2 ORDER BY id DESC LIMIT 1");
    bind_int(latest, 1, run_id);
    bind_text(latest, 2, prefix);
    if (!step(db, latest))
        return std::nullopt;
    // The query matched the whole prefix, so the text is at least that long and substr cannot
    // throw.
    return column_text(latest, 0).substr(prefix.size());
}

}  // namespace station
