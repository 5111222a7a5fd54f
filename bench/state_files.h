#pragma once
// The run's state folder, shared by ftbench (outside the sandbox) and the
// stand-in tools and launcher (inside it, at /bench/state): the names of its
// files and small helpers to read and write them whole.

#include <string>

namespace bench {

inline constexpr const char* kStateDirInSandbox = "/bench/state";

// The scenario of the run, every key written out.
inline constexpr const char* kScenarioFile = "scenario";
// The simulated EEPROM's MAC address text.
inline constexpr const char* kEepromFile = "eeprom_address";
// The simulated clock: seconds to add to the machine's clock.
inline constexpr const char* kClockOffsetFile = "clock_offset";
// The appliance's IPv4 address text.
inline constexpr const char* kApplianceAddressFile = "appliance_address";
// One JSON line per tool call.
inline constexpr const char* kInvocationsFile = "invocations.jsonl";
// Present once reboot was requested; one line per request.
inline constexpr const char* kRebootFile = "reboot";
// Written by the launcher when the program has ended: its status, in JSON.
inline constexpr const char* kProgramStatusFile = "program_status.json";
// Written by the launcher when the program has ended: processes still there.
inline constexpr const char* kProcessesLeftFile = "processes_left.json";

// The whole content of the file at path, or fallback when it cannot be read.
std::string read_file_or(const std::string& path, const std::string& fallback);

// Replaces the file at path with text (written to a side file, then renamed).
// Returns 0 or the errno of the call that failed.
int write_file_atomically(const std::string& path, const std::string& text);

// Appends text to the file at path in one write (created if missing).
// Returns 0 or the errno of the call that failed.
int append_to_file(const std::string& path, const std::string& text);

}  // namespace bench
