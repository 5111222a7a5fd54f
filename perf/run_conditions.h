#pragma once
// What every benchmark prints and writes beside its figures: the build it ran
// in, the machine's load, and the JSON report (`--json FILE`).

#include <nlohmann/json.hpp>
#include <string>

namespace figures {

// The one-minute load average with one decimal, e.g. "1.4"; "0.0" when
// /proc/loadavg cannot be read.
std::string load_average();

// The one-minute load average as a number; 0 when /proc/loadavg cannot be read.
double load_average_value();

// The build type this program was compiled in, e.g. "RelWithDebInfo", with
// "+sanitizers" appended in the sanitizer build.
std::string build_type();

// The build type with its compiler and flags, for the printed header, e.g.
// "RelWithDebInfo (GNU 12.2.0, -O2 -g -DNDEBUG)".
std::string build_description();

// Writes {"benchmark": NAME, "build_type": ..., "load_average": ...,
// "ratios": ratios, "figures": figures} to path (the load read now). False,
// with a message on stderr naming the call that failed, when it cannot be
// written whole.
bool write_json_report(const std::string& path, const std::string& benchmark,
                       const nlohmann::json& ratios, const nlohmann::json& figures);

}  // namespace figures
