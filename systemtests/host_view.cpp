/*
 * Turns what a bench run leaves behind into plain lists that tests can compare: messages and
 * request codes from the host's log, tool calls and names from the result. The list from
 * host_messages can go to messages_match as the actual side, and describe prints either side for a
 * failure text. The functions share no state, and the lists keep the order of their source.
 */
#include "host_view.h"

#include <sstream>

namespace systemtests {

std::vector<HostMessage> host_messages(const std::vector<nlohmann::json>& host_log) {
    std::vector<HostMessage> messages;
    for (const auto& entry : host_log) {
        // A message sent again is marked duplicate and skipped, so it counts once.
        if (entry.value("command", -1) != 7 || entry.value("duplicate", false) ||
            !entry.contains("status"))
            continue;
        messages.push_back({entry["status"].get<int>(), entry.value("text", ""), false});
    }
    return messages;
}

std::vector<int> request_codes(const std::vector<nlohmann::json>& host_log) {
    std::vector<int> codes;
    for (const auto& entry : host_log) {
        if (entry.contains("command") && !entry.value("duplicate", false))
            codes.push_back(entry["command"].get<int>());
    }
    return codes;
}

bool messages_match(const std::vector<HostMessage>& expected,
                    const std::vector<HostMessage>& actual) {
    // Index of the first actual message not yet matched. With A, optional B and C expected and A,
    // C received, B is passed over and next ends at 2, a match.
    std::size_t next = 0;
    for (const HostMessage& want : expected) {
        const bool here = next < actual.size() && actual[next].status == want.status &&
                          actual[next].text == want.text;
        if (here)
            ++next;
        else if (!want.optional)
            return false;
    }
    // Messages left over at the end are a mismatch too.
    return next == actual.size();
}

std::string describe(const std::vector<HostMessage>& messages) {
    std::ostringstream text;
    for (const HostMessage& message : messages) {
        text << "  " << message.status << " \"" << message.text << "\""
             << (message.optional ? " (optional)" : "") << "\n";
    }
    return text.str();
}

std::vector<std::vector<std::string>> tool_calls(const nlohmann::json& result,
                                                 const std::string& tool) {
    std::vector<std::vector<std::string>> calls;
    if (!result.contains("tools"))
        return calls;
    for (const auto& call : result["tools"]) {
        if (call.value("tool", "") == tool)
            calls.push_back(call["argv"].get<std::vector<std::string>>());
    }
    return calls;
}

std::vector<std::string> tool_names(const nlohmann::json& result) {
    std::vector<std::string> names;
    if (!result.contains("tools"))
        return names;
    for (const auto& call : result["tools"])
        names.push_back(call.value("tool", ""));
    return names;
}

}  // namespace systemtests
