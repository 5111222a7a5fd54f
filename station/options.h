#pragma once
// The command line of diaghost: the server's options and the pool, report,
// check and backup commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/codes.h"
#include "server.h"

namespace station {

enum class ColourChoice { automatic, always, never };

// Where the operator's web page listens (--web).
struct WebListen {
    std::string address = "127.0.0.1";  // dotted IPv4
    std::uint16_t port = 8080;          // 0: any free port (said on the log)
};

// Whether address (dotted IPv4) is on this machine's loopback, 127.0.0.0/8.
bool is_loopback_ipv4(const std::string& address);

struct ServeOptions {
    std::optional<std::string> station;  // --station; the host's name when not given
    std::string bind_address = "0.0.0.0";
    std::string interface_name;  // serve this interface only, when set
    std::uint16_t port = wire::host_port;
    std::optional<std::string> database;
    std::optional<std::string> mac_pool;
    std::optional<std::string> answer_script;
    std::optional<std::string> console_path;         // instead of standard output
    std::optional<std::string> operator_input_path;  // instead of standard input
    std::optional<std::string> stats_path;           // load figures written here at the end
    ColourChoice colour = ColourChoice::automatic;
    std::optional<WebListen> web;               // --web: serve the operator's page
    std::optional<std::string> web_token_file;  // the page's secret, needed off loopback
    StationSettings settings;
};

struct ReportOptions {
    std::optional<std::string> database;
    std::optional<std::string> unit;
    std::optional<std::string> station;  // the runs of this station only
    std::optional<std::string> run;      // an id or "last"
    std::optional<std::size_t> last;
    std::optional<std::string> verdict;      // PASS, FAIL or INCOMPLETE
    std::optional<std::string> mac_address;  // any case
    std::optional<std::string> since;        // YYYY-MM-DD, a UTC day
    std::optional<std::string> until;        // YYYY-MM-DD, a UTC day, included
    std::optional<std::string> json_path;    // "-" for standard output
    std::optional<std::string> csv_path;
};

// How `diaghost pool` changes the pool's ranges.
enum class PoolChangeKind {
    set,    // --mac-pool: the first range of a pool that has none
    widen,  // --widen: a range holding one kept range
    add,    // --add-range: another range, overlapping none kept
};

struct PoolOptions {
    std::optional<std::string> database;
    std::optional<PoolChangeKind> change;  // nothing: only show the pool
    std::string option;                    // the option that asked for the change
    std::string range;                     // its FIRST-LAST, as given
};

struct CheckOptions {
    std::optional<std::string> database;
};

struct BackupOptions {
    std::optional<std::string> database;
    std::string target;  // the copy to make; never an existing file
};

enum class CommandKind { serve, pool, report, check, backup, help };

struct CommandLine {
    CommandKind kind = CommandKind::serve;
    ServeOptions serve;
    ReportOptions report;
    PoolOptions pool;
    CheckOptions check;
    BackupOptions backup;
};

// Why name cannot name a station (1 to 64 letters, digits, '-', '_' and '.',
// the first a letter or digit), or the empty text when it can.
std::string station_name_problem(const std::string& name);

// The station's name when --station is not given.
struct DefaultStationName {
    std::string name;
    std::string fallback_reason;  // why it is not the host name; empty when it is
};

// The host name (gethostname) when it makes a valid station name, otherwise
// "station" with the reason.
DefaultStationName default_station_name();

// Parses the arguments after the program name. Throws std::invalid_argument
// with a message naming the bad option.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage text.
std::string usage_text();

}  // namespace station
