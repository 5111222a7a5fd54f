/*
 * Turns the bench's result object and the host's log into a text report with one labelled line per
 * fact. summarize_run writes the lines in a fixed order and leaves the host, MAC address and exit
 * lines to helpers that each search the result for their own evidence. Absent keys are replaced by
 * defaults, so a partial result still gives a whole report, while a value of the wrong type can
 * make the JSON library throw to the caller.
 */
#include "run_summary.h"

#include <sstream>

#include "host_view.h"

namespace systemtests {
namespace {

std::string found_host(const nlohmann::json& result) {
    const std::string marker = "Discovered Host: ";
    const std::string out = result.value("stdout", std::string());
    const std::size_t at = out.find(marker);
    if (at == std::string::npos)
        return "";
    const std::size_t begin = at + marker.size();
    // Without a closing newline find gives npos, and npos - begin is still larger than what is
    // left, so substr takes the rest of the text.
    return out.substr(begin, out.find('\n', begin) - begin);
}

std::string mac_outcome(const nlohmann::json& result) {
    const std::string now = result.value("eeprom_address", std::string("?"));
    // The first eeprom call decides the line, since both of its branches return; calls of other
    // tools are passed over.
    for (const auto& call : result.value("tools", nlohmann::json::array())) {
        if (call.value("tool", "") != "eeprom")
            continue;
        const auto argv = call.value("argv", std::vector<std::string>());
        // The address is the third argument, as in eeprom -m 02:00:5e:00:53:01.
        const std::string address = argv.size() > 2 ? argv[2] : "?";
        // A call without a recorded status gets -1 and so counts as failed.
        const int status = call.value("status", -1);
        if (status == 0)
            return "programmed " + address + " (the EEPROM holds " + now + ")";
        return "programming " + address + " failed, eeprom exit status " + std::to_string(status) +
               " (the EEPROM holds " + now + ")";
    }
    return "not programmed (the EEPROM holds " + now + ")";
}

std::string exit_outcome(const nlohmann::json& result) {
    // Tested first, because a run killed at the limit can have a null exit_status and would
    // otherwise be reported as killed by a signal.
    if (result.value("timed_out", false))
        return "killed at the time limit";
    if (!result.contains("exit_status") || result["exit_status"].is_null())
        return "killed by signal " + result.value("signal", nlohmann::json()).dump();
    const int status = result["exit_status"].get<int>();
    if (status == 0)
        return "0 (the sequence ran to its end)";
    // Only the low eight bits of an exit status survive, so a main that returns -1 is seen as 255.
    if (status == 255)
        return "255 (-1: host not found, or the web file area is missing)";
    return std::to_string(status);
}

}  // namespace

std::string status_name(int status) {
    switch (status) {
        case 0:
            return "INFO";
        case 1:
            return "TITLE";
        case 2:
            return "END";
        case 4:
            return "FAILURE";
        default:
            return std::to_string(status);
    }
}

std::string summarize_run(const nlohmann::json& result,
                          const std::vector<nlohmann::json>& host_log) {
    std::ostringstream text;
    text << "==== Factory run summary ====\n";
    const std::string host = found_host(result);
    text << "Diagnostic host: " << (host.empty() ? "not found" : host) << "\n";

    const std::vector<HostMessage> messages = host_messages(host_log);
    text << "Messages the host received (" << messages.size() << "):\n";
    for (const HostMessage& message : messages)
        text << "  " << status_name(message.status) << ": " << message.text << "\n";

    int questions = 0;
    for (const auto& entry : host_log) {
        // A repeat of a question is flagged as a duplicate in the log and gets no second line.
        if (entry.value("command", -1) == 6 && !entry.value("duplicate", false)) {
            ++questions;
            text << "Operator asked: " << entry.value("text", "") << "\n";
        }
    }
    int failures = 0;
    for (const HostMessage& message : messages)
        failures += message.status == 4 ? 1 : 0;
    text << "Failures reported: " << failures << "\n";
    text << "MAC address: " << mac_outcome(result) << "\n";
    text << "Reboot requested: " << (result.value("reboot_requested", false) ? "yes" : "no")
         << "\n";
    text << "Exit status: " << exit_outcome(result) << "\n";
    return text.str();
}

}  // namespace systemtests
