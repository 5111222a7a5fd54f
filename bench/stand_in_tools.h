#pragma once
// The appliance's tools as the bench plays them: setmymacaddress,
// getipaddressfromifconfig, eeprom, date, reboot, the video service vps and,
// when the scenario damages a copy, cp. Each reads the run's scenario and
// state and records its call.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bench {

// Where a tool finds things; inside the sandbox these are the fixed paths.
struct ToolPaths {
    std::string state_dir = "/bench/state";
    std::string web_inc = "/web/inc";
    std::string tmp = "/tmp";
    std::string var_run = "/var/run";
    std::string screen_file = "/bench/screen/bars";  // the host's screen, when it writes one
    std::string system_cp = "/usr/bin/cp";
};

// What a tool printed and its exit status.
struct ToolOutcome {
    int status = 0;
    std::string out;
    std::string err;
    nlohmann::json details = nlohmann::json::object();  // more fields for the call's record
};

// Whether name is one of the stand-in tools.
bool is_stand_in_tool(const std::string& name);

// The stand-in tool names, in a fixed order.
std::vector<std::string> stand_in_tool_names();

// Runs tool name with argv (argv[0] included) against the state, at machine
// time machine_now (seconds since the epoch), and appends its call to the
// invocation record.
ToolOutcome run_stand_in(const std::string& name, const std::vector<std::string>& argv,
                         const ToolPaths& paths, int64_t machine_now);

}  // namespace bench
