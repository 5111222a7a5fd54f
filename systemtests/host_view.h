#pragma once
// What the host and the bench saw of a run, in the forms the tests compare:
// the status messages posted, the request codes, the tools called.

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace systemtests {

// One status message as the host received it.
struct HostMessage {
    int status = 0;
    std::string text;
    bool optional = false;  // in an expectation: may be absent
};

// Expected messages: information (status 0), failure (status 4), and one that
// may be absent.
inline HostMessage info(std::string text) {
    return {0, std::move(text), false};
}
inline HostMessage failure(std::string text) {
    return {4, std::move(text), false};
}
inline HostMessage maybe(HostMessage message) {
    message.optional = true;
    return message;
}

// The status messages (code 7) in the order received, repeats left out.
std::vector<HostMessage> host_messages(const std::vector<nlohmann::json>& host_log);

// The request codes in the order received, repeats left out.
std::vector<int> request_codes(const std::vector<nlohmann::json>& host_log);

// True when actual is expected, in order, with the optional entries of expected
// allowed to be missing.
bool messages_match(const std::vector<HostMessage>& expected,
                    const std::vector<HostMessage>& actual);

// The messages one per line as status and quoted text, for failure reports.
std::string describe(const std::vector<HostMessage>& messages);

// The argument vectors of the calls to one stand-in tool, in order.
std::vector<std::vector<std::string>> tool_calls(const nlohmann::json& result,
                                                 const std::string& tool);

// The names of every tool called, in order.
std::vector<std::string> tool_names(const nlohmann::json& result);

}  // namespace systemtests
