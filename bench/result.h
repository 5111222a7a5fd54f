#pragma once
// The result of a bench run, in JSON: what the program did and what the
// simulated appliance went through.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "sandbox.h"
#include "supervisor.h"

namespace bench {

// What a host (of the first station or a further one) did: how it was started
// and ended, and what it wrote.
struct HostFacts {
    std::vector<std::string> command;
    std::optional<int> exit_status;
    std::optional<int> signal;
    std::string stdout_text;
    std::string stderr_text;
};

// A further station of the run (the second, the third) and its host.
struct FurtherStationFacts {
    std::string ns;
    std::string address;
    std::string screen_file;  // its host's screen file, which no unit sees
    std::optional<HostFacts> host;
};

// The start of the result's keys of further station i (0: the second).
inline constexpr const char* kFurtherStationKeys[] = {"second", "third"};

// What the bench knows in memory at the end of a run.
// NOLINTNEXTLINE(bugprone-exception-escape): json's move throws only for a value it never holds
struct RunFacts {
    std::string suffix;
    std::string station_ns;
    std::string appliance_ns;
    std::string appliance_address;
    std::string station_address;
    bool timed_out = false;
    std::string interrupted_by;  // SIGINT or SIGTERM, empty when not
    std::string program_stdout;
    std::string program_stderr;
    std::string console;
    std::string screen_file;        // the host's screen file; empty: the run folder's own
    long long machine_now = 0;      // seconds since the epoch at collection time
    std::optional<HostFacts> host;  // with --host
    // With --second-host (and --third-host): the second station (and the third).
    std::vector<FurtherStationFacts> further_stations;
    nlohmann::json lan_faults;  // lan_faults_result(); null without faults
    std::string processor;      // the program's: "x86_64", "arm", "ppc", ...
    std::string emulator;       // e.g. "qemu-arm"; empty: the program ran directly
};

// The program's end as the launcher reported it.
struct ProgramEnd {
    std::optional<int> exit_status;
    std::optional<int> signal;
};

// Reads the launcher's report from the state folder; both empty when the
// program did not end by itself.
ProgramEnd read_program_end(const RunFolder& folder);

// Builds the result from the facts, the device log and the run folder.
nlohmann::json collect_result(const RunFacts& facts, const ProgramEnd& end, DeviceLog& devices,
                              const RunFolder& folder);

// The result of a run of several units: each unit's result under "units"
// (without "host", "second_host", "second_screen", "third_host",
// "third_screen" and "lan_faults", which they share), and at the top what the
// run shares: the station(s), the hosts, the screen files, the LAN faults, the
// time limit and stop signal, and how many of the units' programs ended by
// themselves.
nlohmann::json combine_unit_results(std::vector<nlohmann::json> units, const RunFacts& facts);

// The text of the host's screen file at path, or null when there is none.
nlohmann::json screen_text(const std::string& path);

// Text of a request code as in the result, e.g. 0x40045704.
std::string code_text(uint32_t code);

// Paths of regular files, links and folders below root, relative, sorted.
std::vector<std::string> paths_below(const std::string& root);

}  // namespace bench
