// diaghost: the diagnostic station program the factory runs on each test
// station PC. It answers the units on the LAN, asks the operator the units'
// questions, hands out MAC addresses and keeps the test records.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "answer_script.h"
#include "console.h"
#include "database.h"
#include "database_check.h"
#include "live_board.h"
#include "load_stats.h"
#include "mac_pool.h"
#include "options.h"
#include "records.h"
#include "report.h"
#include "server.h"
#include "time_text.h"
#include "udp_socket.h"
#include "web_access.h"
#include "web_server.h"

namespace {

using namespace station;

int stop_pipe_write = -1;

void on_stop_signal(int) {
    char byte = 1;
    ssize_t ignored = write(stop_pipe_write, &byte, 1);
    (void)ignored;
}

int fail(const std::string& message, int status) {
    std::fprintf(stderr, "diaghost: %s\n", message.c_str());
    return status;
}

// The database to use; make_folder makes the default one's folder (for
// commands that may create the database).
std::string database_path(const std::optional<std::string>& given, bool make_folder) {
    if (given)
        return *given;
    std::string path = default_database_path();
    if (make_folder)
        make_database_folder(path);
    return path;
}

// Writes text to path, or to standard output for "-".
void write_output(const std::optional<std::string>& path, const std::string& text) {
    if (*path == "-") {
        std::cout << text << std::flush;
        return;
    }
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::runtime_error("open " + *path + ": " + std::strerror(errno));
    out << text;
    out.flush();
    if (!out)
        throw std::runtime_error("write " + *path + ": " + std::strerror(errno));
}

// The change options asks for, made in one transaction.
PoolChange change_pool(Database& db, const PoolOptions& options, const MacRange& range) {
    switch (*options.change) {
        case PoolChangeKind::set:
            return set_pool_range(db, range);
        case PoolChangeKind::widen:
            return widen_pool_range(db, range);
        case PoolChangeKind::add:
            return add_pool_range(db, range);
    }
    throw std::logic_error("change_pool: no such change");
}

// Why a pool that differs from the range asked for is not replaced.
const char* const kPoolChangeHint =
    "; a kept range is widened with `diaghost pool --widen FIRST-LAST` (a range holding it) "
    "and addresses are added with `diaghost pool --add-range FIRST-LAST`";

void print_pool_ranges(const PoolSummary& summary) {
    for (const RangeSummary& range : summary.ranges) {
        std::printf("pool %s: %llu addresses, %llu never offered\n",
                    range_text(range.range).c_str(), static_cast<unsigned long long>(range.size),
                    static_cast<unsigned long long>(range.free));
    }
    if (summary.ranges.size() > 1) {
        std::printf("pool of %zu ranges: %llu addresses, %llu never offered\n",
                    summary.ranges.size(), static_cast<unsigned long long>(summary.size),
                    static_cast<unsigned long long>(summary.free));
    }
    if (summary.ranges.empty())
        std::printf("no pool set (diaghost pool --mac-pool FIRST-LAST)\n");
}

// A shared database made for the stations but not yet served on has none of
// their tables; reading it says so rather than what the server finds missing.
void refuse_without_tables(Database& db, const std::string& location) {
    if (awaits_first_station(db))
        throw std::runtime_error("database " + location +
                                 " holds no station tables yet: the first station to serve on "
                                 "it makes them, or `diaghost pool --db URI --mac-pool "
                                 "FIRST-LAST` with the pool's range");
}

int run_pool(const PoolOptions& options) {
    // Setting or adding a range may make the database; widening needs a range
    // kept in one, and only looking at it changes nothing.
    const bool may_create = options.change && *options.change != PoolChangeKind::widen;
    const std::string path = database_path(options.database, may_create);
    Database db;
    if (options.change) {
        std::string error;
        auto range = parse_mac_range(options.range, error);
        if (!range)
            return fail(options.option + ": " + error, 2);
        db = open_store(path, may_create);
        refuse_damaged_database(db, path, "change the pool");
        ensure_schema(db, path);
        PoolChange change = change_pool(db, options, *range);
        if (change.outcome == PoolChangeOutcome::refused)
            return fail("pool " + options.option + " " + change.message +
                            (options.change == PoolChangeKind::set ? kPoolChangeHint : ""),
                        2);
        std::printf("%s\n", change.message.c_str());
    } else {
        db = open_store_read_only(path);
        refuse_without_tables(db, path);
    }
    PoolSummary summary = pool_summary(db);
    print_pool_ranges(summary);
    std::printf("offered %llu, programmed %llu, failed %llu\n",
                static_cast<unsigned long long>(summary.offered),
                static_cast<unsigned long long>(summary.programmed),
                static_cast<unsigned long long>(summary.failed));
    for (const auto& [station, tally] : summary.by_station) {
        std::printf("station %s: gave out %llu, recorded %llu programmed and %llu failed\n",
                    station ? station->c_str() : "- (not recorded)",
                    static_cast<unsigned long long>(tally.offered),
                    static_cast<unsigned long long>(tally.programmed),
                    static_cast<unsigned long long>(tally.failed));
    }
    for (const MacAllocation& allocation : summary.allocations) {
        std::printf(
            "%s  %-10s  %-15s  run %-5s  offered %s  updated %s  offered by %s  settled by %s\n",
            mac_text(allocation.address).c_str(), allocation.state.c_str(), allocation.unit.c_str(),
            allocation.run_id ? std::to_string(*allocation.run_id).c_str() : "-",
            allocation.offered_at.c_str(), allocation.updated_at.c_str(),
            allocation.offered_by.value_or("-").c_str(),
            allocation.settled_by.value_or("-").c_str());
    }
    return 0;
}

int run_report(const ReportOptions& options) {
    const std::string path = database_path(options.database, false);
    Database db = open_store_read_only(path);
    refuse_without_tables(db, path);
    RunFilter filter;
    filter.unit = options.unit;
    filter.station = options.station;
    filter.last = options.last;
    filter.verdict = options.verdict;
    filter.mac_address = options.mac_address;
    filter.since = options.since;
    filter.until = options.until;
    if (options.run) {
        if (*options.run == "last") {
            filter.last = 1;
        } else {
            filter.run_id = std::stoll(*options.run);
        }
    }
    std::vector<RunRecord> runs = load_runs(db, filter);
    if (options.json_path)
        write_output(options.json_path, runs_json(runs));
    if (options.csv_path)
        write_output(options.csv_path, runs_csv(runs));
    if (options.json_path || options.csv_path)
        return 0;
    if (options.run) {
        if (runs.empty())
            return fail("report: no such run: " + *options.run, 1);
        for (const RunRecord& run : runs)
            std::cout << run_details(run);
    } else {
        std::cout << runs_listing(runs);
    }
    return 0;
}

int run_check(const CheckOptions& options) {
    const int limit = 100;
    const std::string path = database_path(options.database, false);
    const StoreOps& store = store_for(path);
    if (!store.integrity_problems)
        return fail(store.no_check, 2);
    Database db = open_database_read_only(path);
    IntegrityReport report = check_database(db, CheckDepth::full, limit);
    std::cout << integrity_report_text(path, report, limit) << std::flush;
    return report.ok ? 0 : 1;
}

int run_backup(const BackupOptions& options) {
    const StoreOps& store = store_for(database_path(options.database, false));
    if (!store.backup)
        return fail(store.no_backup, 2);
    BackupSummary summary = backup_database(database_path(options.database, false), options.target);
    std::cout << backup_summary_text(summary) << std::flush;
    return 0;
}

// Opens the database to serve on. Checked before the tables are brought up
// to date: nothing is written to a damaged database.
Database open_serving_database(const std::string& path) {
    Database db = open_store(path, true);
    refuse_damaged_database(db, path, "serve");
    ensure_schema(db, path);
    return db;
}

// Opened before serving, so that a path that cannot be written is known at once.
std::ofstream open_stats_file(const std::optional<std::string>& path) {
    std::ofstream stats_file;
    if (path) {
        stats_file.open(*path, std::ios::binary | std::ios::trunc);
        if (!stats_file)
            throw std::runtime_error("open " + *path + ": " + std::strerror(errno));
    }
    return stats_file;
}

Fd open_serving_socket(const ServeOptions& options) {
    try {
        return open_station_socket(options.bind_address, options.port, options.interface_name);
    } catch (const std::exception& error) {
        bool in_use =
            std::string(error.what()).find(std::strerror(EADDRINUSE)) != std::string::npos;
        throw std::runtime_error(
            std::string(error.what()) +
            (in_use ? " (is another diagnostic host running on this station?)" : ""));
    }
}

// What serving reads and writes besides the socket and the database; each
// handle closes itself on every way out.
struct ServeIo {
    Fd stop_read;   // readable once SIGINT or SIGTERM came
    Fd stop_write;  // written by the signal handler
    Fd operator_input;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> console_file{nullptr, std::fclose};
    StationIo io;  // the handles above, as the station takes them
};

// SIGINT and SIGTERM write to a pipe the station watches, so that it stops
// between requests.
void catch_stop_signals(ServeIo& serve) {
    int stop_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    serve.stop_read = Fd(stop_pipe[0]);
    serve.stop_write = Fd(stop_pipe[1]);
    stop_pipe_write = serve.stop_write.fd;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
    serve.io.stop_fd = serve.stop_read.fd;
}

// A FIFO is held open for writing too, so that it never reads as ended
// between the writers that come and go, and opening it does not block.
Fd open_operator_input(const std::string& path) {
    struct stat info {};
    bool fifo = stat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
    Fd input(open(path.c_str(), (fifo ? O_RDWR | O_NONBLOCK : O_RDONLY) | O_CLOEXEC));
    if (input.fd < 0)
        throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    return input;
}

// The operator's answers and the console: standard input and output unless
// other paths are given.
void open_operator_io(const ServeOptions& options, ServeIo& serve) {
    StationIo& io = serve.io;
    io.operator_fd = STDIN_FILENO;
    if (options.operator_input_path) {
        serve.operator_input = open_operator_input(*options.operator_input_path);
        io.operator_fd = serve.operator_input.fd;
    }
    if (options.console_path) {
        serve.console_file.reset(std::fopen(options.console_path->c_str(), "a"));
        if (!serve.console_file)
            throw std::runtime_error("fopen " + *options.console_path + ": " +
                                     std::strerror(errno));
        io.console = serve.console_file.get();
    }
    io.colour = options.colour == ColourChoice::always ||
                (options.colour == ColourChoice::automatic && isatty(fileno(io.console)));
}

void log_listening(const ServeOptions& options, const Fd& socket, const std::string& path,
                   Database& db) {
    const std::vector<MacRange> pool = pool_ranges(db);
    std::fprintf(stderr,
                 "diaghost: station %s listening on %s:%u, replies to port %u, database %s, %s\n",
                 options.settings.station_name.c_str(), options.bind_address.c_str(),
                 static_cast<unsigned>(os::bound_port(socket)),
                 static_cast<unsigned>(options.settings.reply_port), path.c_str(),
                 pool.empty() ? "no MAC pool" : ("MAC pool " + ranges_text(pool)).c_str());
}

void write_stats(std::ofstream& stats_file, const std::string& path,
                 const StationCounters& counters, const CostSample& serving_started) {
    stats_file << stats_json(counters, serving_started, sample_cost());
    stats_file.flush();
    if (!stats_file)
        throw std::runtime_error("write " + path + ": " + std::strerror(errno));
}

// The name the station records: --station, else the host name, else a
// fallback that the log explains.
std::string station_name(const ServeOptions& options) {
    if (options.station)
        return *options.station;
    DefaultStationName name = default_station_name();
    if (!name.fallback_reason.empty())
        std::fprintf(stderr, "diaghost: station name \"%s\" (%s; give --station NAME)\n",
                     name.name.c_str(), name.fallback_reason.c_str());
    return name.name;
}

// The operator's web page, while the station serves: its board is closed
// (ending the page's event streams) and its server stopped on every way out.
struct OperatorPage {
    std::unique_ptr<LiveBoard> board;
    std::unique_ptr<WebServer> server;

    OperatorPage() = default;
    OperatorPage(const OperatorPage&) = delete;
    OperatorPage& operator=(const OperatorPage&) = delete;
    ~OperatorPage() {
        if (board)
            close_board(*board);
        if (server)
            stop_web_server(*server);
    }
};

// Starts the page on options.web for the station's database location.
void start_operator_page(const ServeOptions& options, const std::optional<std::string>& token,
                         const std::string& database_location, OperatorPage& page) {
    page.board = make_live_board(options.settings.station_name);
    WebSettings web;
    web.address = options.web->address;
    web.port = options.web->port;
    web.token = token;
    web.database_location = database_location;
    page.server = start_web_server(web, *page.board, stderr);
    std::fprintf(stderr, "diaghost: the operator's page: http://%s:%u/%s\n", web.address.c_str(),
                 static_cast<unsigned>(web_server_port(*page.server)),
                 token ? " (the page asks for the secret in --web-token-file)" : "");
}

int run_serve(ServeOptions options) {
    options.settings.station_name = station_name(options);
    std::optional<MacRange> range;
    if (options.mac_pool) {
        std::string error;
        range = parse_mac_range(*options.mac_pool, error);
        if (!range)
            return fail("--mac-pool: " + error, 2);
    }
    if (options.answer_script) {
        try {
            options.settings.answer_script = load_answer_script(*options.answer_script);
        } catch (const std::exception& error) {
            return fail(std::string("--answer-script: ") + error.what(), 2);
        }
    }
    std::optional<std::string> web_token;
    if (options.web_token_file) {
        try {
            web_token = read_web_token(*options.web_token_file);
        } catch (const std::exception& error) {
            return fail(std::string("--web-token-file: ") + error.what(), 2);
        }
    }
    // From here on every failure is the station's own: status 1. Each handle
    // below closes itself on every way out, last opened first.
    try {
        const std::string path = database_path(options.database, true);
        Database db = open_serving_database(path);
        // Two stations under one name would take each other's units' sessions.
        if (!claim_station_name(db, options.settings.station_name))
            return fail("another station named " + options.settings.station_name +
                            " is serving on " + path + "; give each station its own --station NAME",
                        2);
        // The pool is kept in the database, which stations may share: a
        // station's start never changes it, except to set a pool that has none.
        if (range) {
            PoolChange set = set_pool_range(db, *range);
            if (set.outcome == PoolChangeOutcome::refused)
                return fail("--mac-pool " + set.message +
                                "; the pool is changed with `diaghost pool`, not by starting a "
                                "station",
                            2);
        }
        std::ofstream stats_file = open_stats_file(options.stats_path);
        Fd socket = open_serving_socket(options);
        ServeIo serve;
        catch_stop_signals(serve);
        open_operator_io(options, serve);
        log_listening(options, socket, path, db);
        OperatorPage page;
        if (options.web) {
            start_operator_page(options, web_token, path, page);
            serve.io.board = page.board.get();
        }
        const CostSample serving_started = sample_cost();
        // When serving fails, open runs stay open, as after a crash: a station
        // started again carries them on, and another station's runs in a
        // shared database are not ours.
        StationCounters counters = run_station(socket, db, std::move(options.settings), serve.io);
        if (stats_file.is_open())
            write_stats(stats_file, *options.stats_path, counters, serving_started);
    } catch (const StationNameTaken& error) {
        // As when the name is refused at start: the operator's to settle.
        return fail(error.what(), 2);
    } catch (const std::exception& error) {
        return fail(error.what(), 1);
    }
    return 0;
}

}  // namespace

// The database command takes (--db, else DIAGHOST_DB, else none: the
// station's own file).
std::pair<std::string, std::optional<std::string>> database_given(const CommandLine& command) {
    std::optional<std::string> given;
    switch (command.kind) {
        case CommandKind::help:
            return {};
        case CommandKind::pool:
            given = command.pool.database;
            break;
        case CommandKind::report:
            given = command.report.database;
            break;
        case CommandKind::check:
            given = command.check.database;
            break;
        case CommandKind::backup:
            given = command.backup.database;
            break;
        case CommandKind::serve:
            given = command.serve.database;
            break;
    }
    if (given)
        return {"--db", given};
    if (const char* variable = std::getenv("DIAGHOST_DB"))
        return {"DIAGHOST_DB", std::string(variable)};
    return {};
}

// A database that keeps nothing across a restart would give addresses twice:
// refused before anything is opened or made.
std::string non_durable_database_error(const CommandLine& command) {
    const auto [source, location] = database_given(command);
    const std::string reason = location ? non_durable_reason(*location) : std::string();
    if (!reason.empty())
        return source + " \"" + terminal_safe(*location) + "\": " + reason;
    if (command.kind == CommandKind::backup && is_sqlite_uri(command.backup.target))
        return "backup: \"" + terminal_safe(command.backup.target) +
               "\" would be read as a SQLite URI, the copy going elsewhere; name the file by "
               "a path (./" +
               terminal_safe(command.backup.target) + ")";
    return {};
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    CommandLine command;
    try {
        command = parse_command_line(args);
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "diaghost: %s\n%s", error.what(), usage_text().c_str());
        return 2;
    }
    const std::string refused = non_durable_database_error(command);
    if (!refused.empty())
        return fail(refused, 2);
    try {
        switch (command.kind) {
            case CommandKind::help:
                std::cout << usage_text();
                return 0;
            case CommandKind::pool:
                return run_pool(command.pool);
            case CommandKind::report:
                return run_report(command.report);
            case CommandKind::check:
                return run_check(command.check);
            case CommandKind::backup:
                return run_backup(command.backup);
            case CommandKind::serve:
                return run_serve(std::move(command.serve));
        }
    } catch (const std::exception& error) {
        return fail(error.what(), 1);
    }
    return 0;
}
