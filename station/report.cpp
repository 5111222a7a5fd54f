#include "report.h"

#include <nlohmann/json.hpp>

#include "console.h"
#include "json_text.h"
#include "text_bytes.h"

namespace station {

namespace {

// The dash stands for a missing value only; text that is present but empty is not turned into one.
std::string or_dash(const std::optional<std::string>& text) {
    return text ? terminal_safe(*text) : "-";
}

std::string verdict_of(const RunRecord& run) {
    return run.verdict ? *run.verdict : "RUNNING";
}

// Counts status 4 messages only; discrepancies are kept apart from messages and have their own CSV
// column.
std::size_t failure_count(const RunRecord& run) {
    std::size_t count = 0;
    for (const MessageRecord& message : run.messages)
        count += message.status == 4 ? 1 : 0;
    return count;
}

// Missing text becomes an explicit null, so the key is there for every run. Both branches are
// wrapped because the conditional operator needs a common type.
nlohmann::json optional_json(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

std::string csv_field(const std::string& bytes) {
    std::string text = non_utf8_escaped(bytes);
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

std::string runs_listing(const std::vector<RunRecord>& runs) {
    std::string out =
        "run  unit             mac address        started                   "
        "ended                     verdict     station\n";
    // The widths in the format repeat those of the heading above, so a change to one needs the
    // same change in the other. A longer value is not cut to its column but pushes the rest of the
    // line to the right.
    for (const RunRecord& run : runs) {
        char line[320];
        // The id is cast because the type behind int64_t differs between platforms, while %lld
        // needs long long.
        std::snprintf(line, sizeof line, "%-4lld %-16s %-18s %-25s %-25s %-11s %s\n",
                      static_cast<long long>(run.id), run.unit.c_str(),
                      or_dash(run.mac_address).c_str(), run.started_at.c_str(),
                      or_dash(run.ended_at).c_str(), verdict_of(run).c_str(),
                      or_dash(run.station).c_str());
        out += line;
    }
    return out;
}

std::string run_details(const RunRecord& run) {
    std::string out;
    out += "Run " + std::to_string(run.id) + " of unit " + run.unit + ": " + verdict_of(run);
    if (run.end_reason && *run.end_reason != "end marker")
        out += " (" + *run.end_reason + ")";
    out += "\n";
    out += "  station:     " + or_dash(run.station) + "\n";
    out += "  banner:      " + or_dash(run.banner) + "\n";
    out += "  mac address: " + or_dash(run.mac_address) + "\n";
    out += "  started:     " + run.started_at + "\n";
    out += "  ended:       " + or_dash(run.ended_at) + "\n";
    if (run.kind || run.verdict_reason)
        out += "  judged:      " + or_dash(run.kind) + ": " + or_dash(run.verdict_reason) + "\n";
    if (!run.discrepancies.empty()) {
        out += "  discrepancies:\n";
        for (const MessageRecord& discrepancy : run.discrepancies)
            out += "    " + discrepancy.at + "  " + terminal_safe(discrepancy.text) + "\n";
    }
    out += "  messages:\n";
    for (const MessageRecord& message : run.messages) {
        out += "    " + message.at + "  [" + status_word(message.status) + "] " +
               terminal_safe(message.text) + "\n";
    }
    out += "  questions:\n";
    for (const QuestionRecord& question : run.questions) {
        out += "    " + question.asked_at + "  " + terminal_safe(question.text) + " -> ";
        if (question.answer) {
            out += answer_words(*question.answer) + " (" + terminal_safe(question.answered_by) +
                   ", " + std::to_string(question.wait_ms) + " ms)\n";
        } else {
            out += "NOT ANSWERED (" + terminal_safe(unanswered_reason(run)) + ")\n";
        }
    }
    return out;
}

namespace {

// A run's own fields, without its messages, questions and discrepancies.
nlohmann::json run_header(const RunRecord& run) {
    // The JSON library makes an object of a braced list whose elements are all pairs starting with
    // a string. The verdict of an open run is null here, not RUNNING.
    return {{"id", run.id},
            {"unit", run.unit},
            {"station", optional_json(run.station)},
            {"banner", optional_json(run.banner)},
            {"mac_address", optional_json(run.mac_address)},
            {"started_at", run.started_at},
            {"ended_at", optional_json(run.ended_at)},
            {"verdict", optional_json(run.verdict)},
            {"end_reason", optional_json(run.end_reason)},
            {"kind", optional_json(run.kind)},
            {"verdict_reason", optional_json(run.verdict_reason)}};
}

nlohmann::json run_object(const RunRecord& run) {
    nlohmann::json messages = nlohmann::json::array();
    for (const MessageRecord& message : run.messages)
        messages.push_back(
            {{"at", message.at}, {"status", message.status}, {"text", message.text}});
    nlohmann::json questions = nlohmann::json::array();
    for (const QuestionRecord& question : run.questions) {
        // A question never answered has nulls for its answer and says why.
        const bool answered = question.answer.has_value();
        questions.push_back(
            {{"asked_at", question.asked_at},
             {"answered_at", answered ? nlohmann::json(question.answered_at) : nullptr},
             {"text", question.text},
             {"answer", answered ? nlohmann::json(*question.answer) : nullptr},
             {"answered_by", answered ? nlohmann::json(question.answered_by) : nullptr},
             {"wait_ms", answered ? nlohmann::json(question.wait_ms) : nullptr},
             {"not_answered", answered ? nullptr : nlohmann::json(unanswered_reason(run))}});
    }
    nlohmann::json discrepancies = nlohmann::json::array();
    for (const MessageRecord& discrepancy : run.discrepancies)
        discrepancies.push_back({{"at", discrepancy.at}, {"text", discrepancy.text}});
    nlohmann::json object = run_header(run);
    object["discrepancies"] = discrepancies;
    object["messages"] = messages;
    object["questions"] = questions;
    return object;
}

std::string pretty_json(const nlohmann::json& value) {
    return json_text_of(value, 2) + "\n";
}

}  // namespace

std::string run_headers_json(const std::vector<RunRecord>& runs) {
    nlohmann::json all = nlohmann::json::array();
    for (const RunRecord& run : runs)
        all.push_back(run_header(run));
    return json_text_of(all);
}

std::string runs_json(const std::vector<RunRecord>& runs) {
    nlohmann::json all = nlohmann::json::array();
    for (const RunRecord& run : runs)
        all.push_back(run_object(run));
    return pretty_json(all);
}

std::string run_json(const RunRecord& run) {
    // A bare object, where runs_json gives an array even for a single run.
    return pretty_json(run_object(run));
}

std::string runs_csv(const std::vector<RunRecord>& runs) {
    std::string out =
        "id,unit,mac_address,started_at,ended_at,verdict,end_reason,banner,messages,failures,"
        "questions,kind,verdict_reason,discrepancies,station\r\n";
    for (const RunRecord& run : runs) {
        // The order must follow the heading above, as nothing else ties a value to its column.
        // Messages, questions and discrepancies appear as counts, not texts, and a missing value
        // looks the same as an empty one. Rows end in CR LF, like the heading.
        out += std::to_string(run.id) + "," + csv_field(run.unit) + "," +
               csv_field(run.mac_address.value_or("")) + "," + csv_field(run.started_at) + "," +
               csv_field(run.ended_at.value_or("")) + "," + csv_field(run.verdict.value_or("")) +
               "," + csv_field(run.end_reason.value_or("")) + "," +
               csv_field(run.banner.value_or("")) + "," + std::to_string(run.messages.size()) +
               "," + std::to_string(failure_count(run)) + "," +
               std::to_string(run.questions.size()) + "," + csv_field(run.kind.value_or("")) + "," +
               csv_field(run.verdict_reason.value_or("")) + "," +
               std::to_string(run.discrepancies.size()) + "," +
               csv_field(run.station.value_or("")) + "\r\n";
    }
    return out;
}

}  // namespace station
