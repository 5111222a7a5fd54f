#pragma once
// A short account of one factory run for the person at the bench: what the
// host was told, whether the MAC address was programmed, how the program ended.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace systemtests {

// The name of a status message's status (INFO, TITLE, END, FAILURE, or the number).
std::string status_name(int status);

// The summary text, several lines, from the bench's result and the host's log.
std::string summarize_run(const nlohmann::json& result,
                          const std::vector<nlohmann::json>& host_log);

}  // namespace systemtests
