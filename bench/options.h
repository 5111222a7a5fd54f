#pragma once
// ftbench's command line.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

// The most appliances one run may have (the station's /24 and the bench's limits).
inline constexpr int kMaxUnits = 200;

struct Options {
    std::string scenario_path;              // empty: every scenario key at its default
    std::vector<std::string> host_command;  // empty: no host
    // A second host, on a second station on the same LAN; empty: none.
    std::vector<std::string> second_host_command;
    // A third host, on a third station (with a second one); empty: none.
    std::vector<std::string> third_host_command;
    std::string result_path;        // empty: standard output
    std::optional<int> time_limit;  // seconds; overrides the scenario's
    bool quiet = false;
    bool keep = false;
    bool preload = false;              // --devices preload: the fallback instead of seccomp
    std::string emulator;              // --emulator: empty to choose from the program's
                                       // ELF header, "none", or qemu-arm, qemu-ppc
    std::string sysroot;               // --sysroot: the target's loader and libraries
                                       // for an emulated program; empty: the toolchain's
    int units = 1;                     // appliances run at once, each its own sandbox
    std::string start_after;           // with units: each next program starts once the one
                                       // before wrote this; empty: all start together
    std::vector<std::string> program;  // the program and its arguments
};

// A command line that cannot be understood; what() says why.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The usage text.
std::string usage_text();

// Splits a command text at blanks (no quoting, no shell).
std::vector<std::string> split_at_blanks(const std::string& text);

// Parses the arguments after the program name; throws UsageError.
Options parse_options(const std::vector<std::string>& args);

}  // namespace bench
