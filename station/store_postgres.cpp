#include "store_postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "database.h"
#include "text_bytes.h"

namespace station {

namespace {

// A command the station has given but not yet sent: the writes of a
// transaction and its SAVEPOINTs go to the server together with the next
// command whose answer is needed (a read, a savepoint's release, COMMIT), in
// one pipeline: one round trip instead of one per statement.
struct PostgresCommand {
    std::string sql;   // sent as is when name is empty
    std::string name;  // of the kept statement to run
    int parameters = 0;
    std::vector<std::string> values;
    std::vector<char> null;
    std::vector<int> formats;
    std::shared_ptr<std::int64_t> changed;  // receives the rows it changed, when wanted
    std::string what;                       // for errors: the call and the SQL's first words
};

// A connection's state beyond libpq's.
struct PostgresLink {
    PGconn* conn = nullptr;
    std::string uri;
    bool read_only = false;
    bool lost = false;         // a call found the connection gone
    std::string station_name;  // the name this connection holds for its station, if any
    std::map<std::string, std::string> kept;  // SQL -> name of the statement prepared on conn
    int prepared = 0;                         // statements prepared so far, for their names
    std::vector<PostgresCommand> pending;     // given, not yet sent
    // One per open level (the transaction, then each savepoint): where its
    // BEGIN or SAVEPOINT waits in pending, or kSent once it went.
    std::vector<std::size_t> levels;
    static constexpr std::size_t kSent = static_cast<std::size_t>(-1);
    // A savepoint left out: the first step of a transaction with nothing
    // written yet has nothing to keep when it fails; the whole goes instead.
    static constexpr std::size_t kLeftOut = kSent - 1;
    bool written = false;  // whether the open transaction holds a write yet
    std::chrono::steady_clock::time_point next_attempt{};
    std::chrono::milliseconds wait{0};  // before the next attempt after this one fails
    // How long one answer of the server may take before the connection is
    // given up: above the server's own statement timeout until the station
    // serves, which asks for less.
    std::chrono::milliseconds answer_limit{35000};
    int backend_pid = 0;        // the server's process for conn, once connected
    std::string backend_start;  // when it started, as the server writes it
    PostgresLink() = default;
    PostgresLink(const PostgresLink&) = delete;
    PostgresLink& operator=(const PostgresLink&) = delete;
    ~PostgresLink();
};

// A prepared statement's parameters and result.
struct PostgresStatement {
    PostgresLink* link = nullptr;
    std::string sql;   // with $N parameters
    std::string name;  // of the kept statement; empty: run as a one-off
    int parameters = 0;
    std::vector<std::string> values;
    std::vector<char> null;
    std::vector<int> formats;  // 0 text, 1 binary
    PGresult* result = nullptr;
    int row = -1;
    int rows = 0;
    std::shared_ptr<std::int64_t> changed = std::make_shared<std::int64_t>(0);
    PostgresStatement() = default;
    PostgresStatement(const PostgresStatement&) = delete;
    PostgresStatement& operator=(const PostgresStatement&) = delete;
    ~PostgresStatement();
};

}  // namespace

PostgresLink::~PostgresLink() {
    if (conn)
        PQfinish(conn);
}

PostgresStatement::~PostgresStatement() {
    if (result)
        PQclear(result);
}

namespace postgres {

namespace {

std::string first_words(const std::string& sql) {
    std::size_t start = sql.find_first_not_of(" \n\t");
    if (start == std::string::npos)
        return {};
    return sql.substr(start, std::min<std::size_t>(48, sql.find_first_of("\n(", start) - start));
}

std::string trimmed_error(PGconn* conn) {
    std::string text = PQerrorMessage(conn);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool connection_gone(PostgresLink& link, const char* sqlstate) {
    if (PQstatus(link.conn) == CONNECTION_BAD)
        return true;
    if (!sqlstate)
        return false;
    // Class 08: connection exceptions; 57P01-57P03: the server shutting down
    // or starting up.
    return std::strncmp(sqlstate, "08", 2) == 0 || std::strcmp(sqlstate, "57P01") == 0 ||
           std::strcmp(sqlstate, "57P02") == 0 || std::strcmp(sqlstate, "57P03") == 0;
}

// A lost connection takes every open level and waiting command with it.
void forget_transaction(PostgresLink& link) {
    link.pending.clear();
    link.levels.clear();
}

// Turns a failed result into the exception that says what happened; clears it.
[[noreturn]] void fail(PostgresLink& link, PGresult* result, const std::string& what) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string sqlstate = state ? state : "";
    std::string message = result && *PQresultErrorMessage(result) ? PQresultErrorMessage(result)
                                                                  : PQerrorMessage(link.conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
        message.pop_back();
    if (result)
        PQclear(result);
    std::string text = what + ": " + message;
    // The server gives every error of its own a code; one without is libpq's
    // own, about the connection (closed, not sent), whatever its state says yet.
    if (sqlstate.empty() || connection_gone(link, sqlstate.c_str())) {
        link.lost = true;
        forget_transaction(link);
        throw DatabaseUnreachable("database unreachable: " + text);
    }
    // 23505 unique key taken, 40001 serialization failure, 40P01 deadlock,
    // 55P03 lock not available in time.
    if (sqlstate == "23505" || sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03")
        throw WriteConflict(text);
    throw std::runtime_error(text);
}

PostgresLink& link_of(Database& db) {
    return *reinterpret_cast<PostgresLink*>(db.connection);
}

PostgresStatement& statement_of(StoreStatement* statement) {
    return *reinterpret_cast<PostgresStatement*>(statement);
}

[[noreturn]] void throw_lost(Database& db) {
    throw DatabaseUnreachable("database unreachable: " + db.location + ": the connection was lost");
}

std::string seconds_text(std::chrono::milliseconds limit) {
    return std::to_string((limit.count() + 999) / 1000) + " s";
}

// Waits for the socket until ready for events or the deadline; false at the
// deadline. A signal's interruption waits on.
bool wait_socket(PGconn* conn, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd watched{PQsocket(conn), events, 0};
        const int ready = poll(&watched, 1, static_cast<int>(left.count()) + 1);
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true;  // libpq's next call says what is wrong with the socket
    }
}

// Gives up on a connection whose server did not answer in time: a hung
// server (stopped, its machine gone) answers nothing and its own timeouts
// cannot fire, so only the client's clock can tell. The connection is lost
// (a reconnect replaces it) with all it held.
[[noreturn]] void no_answer(PostgresLink& link, const std::string& what) {
    link.lost = true;
    forget_transaction(link);
    throw DatabaseUnreachable("database unreachable: no answer from the database for " +
                              seconds_text(link.answer_limit) + " (" + what + ")");
}

// Sends what libpq holds and reads until the next result can be taken
// without blocking, for at most the link's answer limit. False when the
// server did not answer in time; a broken connection returns true (the
// result then says so).
bool await_result(PostgresLink& link) {
    const auto deadline = std::chrono::steady_clock::now() + link.answer_limit;
    for (;;) {
        const int unsent = PQflush(link.conn);
        if (unsent < 0)
            return true;
        if (unsent == 0 && PQisBusy(link.conn) == 0)
            return true;
        if (!wait_socket(link.conn, static_cast<short>(POLLIN | (unsent > 0 ? POLLOUT : 0)),
                         deadline))
            return false;
        if (PQconsumeInput(link.conn) == 0)
            return true;
    }
}

// The next result of what was sent, as PQgetResult gives it, waiting at most
// the answer limit; throws (the connection given up) when none came in time.
PGresult* next_result(PostgresLink& link, const std::string& what) {
    if (!await_result(link))
        no_answer(link, what);
    return PQgetResult(link.conn);
}

bool worked(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Every result of what was sent (outside a pipeline), as PQexec gives them:
// the first failure, else the last result; null when nothing came.
PGresult* collect_results(PostgresLink& link, const std::string& what) {
    PGresult* kept = nullptr;
    for (;;) {
        PGresult* result = nullptr;
        try {
            result = next_result(link, what);
        } catch (...) {
            if (kept)
                PQclear(kept);
            throw;
        }
        if (!result)
            return kept;
        if (kept && !worked(kept)) {
            PQclear(result);
        } else {
            if (kept)
                PQclear(kept);
            kept = result;
        }
        // A broken connection has nothing more to wait for.
        if (PQstatus(link.conn) == CONNECTION_BAD)
            return kept;
    }
}

// Runs sql (several statements allowed, no parameters) as PQexec does, the
// wait bounded.
PGresult* exec_bounded(PostgresLink& link, const std::string& sql, const std::string& what) {
    if (PQsendQuery(link.conn, sql.c_str()) != 1)
        return nullptr;
    return collect_results(link, what);
}

// A command's parameters as libpq takes them.
struct ParameterArrays {
    std::vector<const char*> values;
    std::vector<int> lengths;
    explicit ParameterArrays(const PostgresCommand& command)
        : values(command.values.size()), lengths(command.values.size()) {
        for (std::size_t i = 0; i < command.values.size(); ++i) {
            values[i] = command.null[i] ? nullptr : command.values[i].data();
            lengths[i] = static_cast<int>(command.values[i].size());
        }
    }
};

bool send_command(PostgresLink& link, const PostgresCommand& command) {
    const ParameterArrays p(command);
    if (command.name.empty())
        return PQsendQueryParams(link.conn, command.sql.c_str(), command.parameters, nullptr,
                                 p.values.data(), p.lengths.data(), command.formats.data(), 0) == 1;
    return PQsendQueryPrepared(link.conn, command.name.c_str(), command.parameters, p.values.data(),
                               p.lengths.data(), command.formats.data(), 0) == 1;
}

// Runs one command on its own and waits for its answer.
PGresult* execute_alone(PostgresLink& link, const PostgresCommand& command) {
    PGresult* result = send_command(link, command) ? collect_results(link, command.what) : nullptr;
    ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        if (PQstatus(link.conn) == CONNECTION_BAD)
            forget_transaction(link);
        fail(link, result, command.what);
    }
    if (command.changed)
        *command.changed = std::strtoll(PQcmdTuples(result), nullptr, 10);
    return result;
}

// Sends what waits, then last (when given), in one pipeline, and reads every
// answer. Returns last's result (the caller clears it); throws the first
// command's failure (those after it were not run).
PGresult* flush(Database& db, const PostgresCommand* last) {
    PostgresLink& link = link_of(db);
    if (link.lost)
        throw_lost(db);
    for (std::size_t& level : link.levels)
        if (level != PostgresLink::kLeftOut)
            level = PostgresLink::kSent;
    if (link.pending.empty())
        return last ? execute_alone(link, *last) : nullptr;
    std::vector<PostgresCommand> commands = std::move(link.pending);
    link.pending.clear();
    if (last)
        commands.push_back(*last);
    PGresult* first_error = nullptr;
    std::string failed;
    PGresult* answer = nullptr;
    // The connection broke mid-way: the first failure seen, else the call, says so.
    auto broken = [&](const std::string& call) {
        if (answer)
            PQclear(answer);
        PQexitPipelineMode(link.conn);
        forget_transaction(link);
        if (first_error)
            fail(link, first_error, failed);
        fail(link, nullptr, call);
    };
    // The next result, the wait bounded; the results held go with the connection.
    auto take = [&](const std::string& what) {
        if (!await_result(link)) {
            if (answer)
                PQclear(answer);
            if (first_error)
                PQclear(first_error);
            no_answer(link, what);
        }
        return PQgetResult(link.conn);
    };
    if (PQenterPipelineMode(link.conn) != 1)
        broken("PQenterPipelineMode");
    for (const PostgresCommand& command : commands)
        if (!send_command(link, command))
            broken(command.what);
    if (PQpipelineSync(link.conn) != 1)
        broken("PQpipelineSync");
    for (std::size_t i = 0; i < commands.size(); ++i) {
        PGresult* result = take(commands[i].what);
        if (!result)
            broken(commands[i].what);
        ExecStatusType status = PQresultStatus(result);
        const bool worked = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
        if (worked && commands[i].changed)
            *commands[i].changed = std::strtoll(PQcmdTuples(result), nullptr, 10);
        if (!worked && status != PGRES_PIPELINE_ABORTED && !first_error) {
            first_error = result;
            failed = commands[i].what;
        } else if (worked && last && i + 1 == commands.size()) {
            answer = result;
        } else {
            PQclear(result);
        }
        // Each command's answers end with a null result.
        while (PGresult* more = take(commands[i].what))
            PQclear(more);
    }
    PGresult* sync = take("PQpipelineSync");
    if (sync)
        PQclear(sync);
    PQexitPipelineMode(link.conn);
    if (first_error) {
        if (answer)
            PQclear(answer);
        if (PQstatus(link.conn) == CONNECTION_BAD)
            forget_transaction(link);
        fail(link, first_error, failed);
    }
    if (last && !answer)
        broken(last->what);
    return answer;
}

PostgresCommand plain_command(const std::string& sql) {
    PostgresCommand command;
    command.sql = sql;
    command.what = "PQexecParams " + first_words(sql);
    return command;
}

// Runs sql (no parameters; several statements allowed) after what waits.
void run(Database& db, const std::string& sql) {
    PostgresLink& link = link_of(db);
    if (link.lost)
        throw_lost(db);
    flush(db, nullptr);
    const std::string what = "PQexec " + first_words(sql);
    PGresult* result = exec_bounded(link, sql, what);
    ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail(link, result, what);
    PQclear(result);
}

// The server's process for the connection: its pid and when it started (a
// pid alone may be another's after a server restart).
void note_backend(Database& db) {
    PostgresLink& link = link_of(db);
    link.backend_pid = PQbackendPID(link.conn);
    link.backend_start.clear();
    PGresult* result = exec_bounded(
        link, "SELECT backend_start::text FROM pg_stat_activity WHERE pid = pg_backend_pid()",
        "PQexec SELECT backend_start");
    if (!result || PQresultStatus(result) != PGRES_TUPLES_OK)
        fail(link, result, "PQexec SELECT backend_start");
    if (PQntuples(result) == 1 && !PQgetisnull(result, 0, 0))
        link.backend_start = PQgetvalue(result, 0, 0);
    PQclear(result);
    if (link.backend_start.find_first_not_of("0123456789-:+. ") != std::string::npos)
        link.backend_start.clear();
}

// A connection given up for want of an answer may live on in a server that
// hung: its transaction, COMMIT included, may still be done once the server
// goes on. It is ended (and waited for) before the station reads what was
// recorded, so that what it reads is the outcome.
void end_old_backend(Database& db, int pid, const std::string& started) {
    if (pid <= 0 || started.empty())
        return;
    const std::string wait = PQserverVersion(link_of(db).conn) >= 140000 ? ", 5000" : "";
    try {
        run(db, "SELECT pg_terminate_backend(pid" + wait + ") FROM pg_stat_activity WHERE pid = " +
                    std::to_string(pid) + " AND backend_start = '" + started + "'::timestamptz");
    } catch (const DatabaseUnreachable&) {
        throw;
    } catch (const std::runtime_error&) {
        // Not allowed to: the server ends it when it reads the closed connection.
    }
}

// What every connection of the station sets: the limits that keep the station
// from waiting on a lock or a hung server for ever, and quiet notices.
void set_session(Database& db) {
    run(db,
        "SET client_min_messages = warning; SET lock_timeout = '5s'; "
        "SET statement_timeout = '30s'; SET idle_in_transaction_session_timeout = '60s'");
    if (link_of(db).read_only)
        run(db, "SET default_transaction_read_only = on");
}

// Drives a connection attempt libpq started (polling with poll_step) to its
// end, at most limit; true once connected. The attempt's own waits are ours:
// libpq's connect_timeout applies only to its blocking calls.
bool finish_connecting(PGconn* conn, PostgresPollingStatusType (*poll_step)(PGconn*),
                       std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    for (;;) {
        if (status == PGRES_POLLING_OK)
            return PQstatus(conn) == CONNECTION_OK;
        if (status == PGRES_POLLING_FAILED || PQsocket(conn) < 0)
            return false;
        if (!wait_socket(conn, status == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
            return false;
        status = poll_step(conn);
    }
}

// How long a connection attempt may take: the URI's connect_timeout when it
// gives a positive one, else 5 s (never without end).
std::chrono::milliseconds connect_limit(PGconn* conn) {
    long seconds = 5;
    if (PQconninfoOption* options = PQconninfo(conn)) {
        for (PQconninfoOption* option = options; option->keyword; ++option) {
            if (std::strcmp(option->keyword, "connect_timeout") != 0 || !option->val)
                continue;
            char* end = nullptr;
            const long given = std::strtol(option->val, &end, 10);
            if (end != option->val && *end == '\0' && given > 0)
                seconds = std::max(2L, std::min(given, 3600L));
        }
        PQconninfoFree(options);
    }
    return std::chrono::seconds(seconds);
}

// The connection made non-blocking, so that no send waits on a server that
// reads nothing; every wait is then await_result's.
bool connected(PGconn* conn) {
    return PQstatus(conn) == CONNECTION_OK && PQsetnonblocking(conn, 1) == 0;
}

PGconn* connect(const std::string& uri) {
    // The URI's own settings win over these (libpq takes the later value).
    const char* keywords[] = {"connect_timeout",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "fallback_application_name",
                              "dbname",
                              nullptr};
    const char* values[] = {"5", "10", "5", "3", "15000", "diaghost", uri.c_str(), nullptr};
    return PQconnectStartParams(keywords, values, 1);
}

// Why the attempt started on conn failed, or the empty text once connected.
std::string finish_connection(PGconn* conn, PostgresPollingStatusType (*poll_step)(PGconn*)) {
    if (PQstatus(conn) == CONNECTION_BAD)
        return trimmed_error(conn);
    const std::chrono::milliseconds limit = connect_limit(conn);
    if (!finish_connecting(conn, poll_step, limit)) {
        if (PQstatus(conn) == CONNECTION_BAD)
            return trimmed_error(conn);
        return "no answer from the database for " + seconds_text(limit);
    }
    if (!connected(conn))
        return "PQsetnonblocking: " + trimmed_error(conn);
    return {};
}

// The schema version kept as text; a text that is no version is an error.
int version_number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long version = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || version < 0 || version > 1000000)
        throw std::runtime_error("the database's schema_version setting \"" + text +
                                 "\" is not a version number");
    return static_cast<int>(version);
}

}  // namespace

std::string dollar_parameters(const std::string& sql, int& highest) {
    std::string out;
    out.reserve(sql.size());
    highest = 0;
    char quote = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (quote) {
            if (c == quote)
                quote = 0;
            out += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            out += c;
            continue;
        }
        if (c == '?' && i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
            int number = 0;
            out += '$';
            while (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
                number = number * 10 + (sql[i + 1] - '0');
                out += sql[++i];
            }
            highest = std::max(highest, number);
            continue;
        }
        out += c;
    }
    return out;
}

namespace {

// text with each %HH decoded, as libpq decodes a URI's keys (a bad sequence
// stays as it is: libpq refuses the URI then anyway).
std::string percent_decoded(const std::string& text) {
    auto hex = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
            hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

std::string lowered(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string password_refusal(const std::string& where) {
    return "the database URI holds a password (" + where +
           "), which would show in the process list and in logs; keep it in the password "
           "file (~/.pgpass or PGPASSFILE) or a service file (PGSERVICEFILE), or use peer "
           "authentication on a Unix socket";
}

}  // namespace

std::string uri_problem(const std::string& uri) {
    const std::size_t scheme_end = uri.find("://");
    std::size_t start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    // libpq takes the user information up to the first '@' before any '/',
    // and a password after its first ':', whatever stands between.
    const std::size_t stop = uri.find_first_of("@/", start);
    if (stop != std::string::npos && uri[stop] == '@') {
        if (uri.find(':', start) < stop)
            return password_refusal("user:password@");
        start = stop + 1;
    }
    // libpq percent-decodes a parameter's key; any key that names a password
    // (password, sslpassword, in any case or spelling) is refused, wherever a
    // '?' or '&' starts it.
    for (std::size_t at = uri.find_first_of("?&", start); at != std::string::npos;
         at = uri.find_first_of("?&", at + 1)) {
        const std::size_t end = uri.find_first_of("?&=", at + 1);
        if (end == std::string::npos || uri[end] != '=')
            continue;
        const std::string key = uri.substr(at + 1, end - at - 1);
        if (lowered(percent_decoded(key)).find("password") != std::string::npos)
            return password_refusal("the key \"" + key + "\"");
    }
    return {};
}

namespace {

// Whether text[at] starts U+10FF00..U+10FFFF: F4 8F BC..BF 80..BF.
bool is_byte_code_point(const std::string& text, std::size_t at) {
    if (at + 4 > text.size())
        return false;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    return byte(0) == 0xf4 && byte(1) == 0x8f && byte(2) >= 0xbc && byte(2) <= 0xbf &&
           byte(3) >= 0x80 && byte(3) <= 0xbf;
}

void append_byte_code_point(std::string& out, unsigned char byte) {
    out += static_cast<char>(0xf4);
    out += static_cast<char>(0x8f);
    out += static_cast<char>(0xbc | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3f));
}

}  // namespace

std::string to_server_text(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t length = utf8_length(bytes, at);
        if (length == 0 || is_byte_code_point(bytes, at)) {
            const std::size_t end = at + (length == 0 ? 1 : length);
            for (; at < end; ++at)
                append_byte_code_point(out, static_cast<unsigned char>(bytes[at]));
            continue;
        }
        out.append(bytes, at, length);
        at += length;
    }
    return out;
}

std::string from_server_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        if (is_byte_code_point(text, at)) {
            const auto third = static_cast<unsigned char>(text[at + 2]);
            const auto fourth = static_cast<unsigned char>(text[at + 3]);
            out += static_cast<char>(((third & 0x03) << 6) | (fourth & 0x3f));
            at += 4;
            continue;
        }
        out += text[at++];
    }
    return out;
}

Database open(const std::string& uri, bool read_only) {
    std::string problem = uri_problem(uri);
    if (!problem.empty())
        throw std::runtime_error("--db: " + problem);
    Database db(postgres_store(), reinterpret_cast<StoreConnection*>(new PostgresLink));
    db.location = uri;
    PostgresLink& link = link_of(db);
    link.uri = uri;
    link.read_only = read_only;
    link.conn = connect(uri);
    if (!link.conn)
        throw std::runtime_error("PQconnectStartParams " + uri + ": out of memory");
    const std::string why = finish_connection(link.conn, PQconnectPoll);
    if (!why.empty())
        throw DatabaseUnreachable("database unreachable: PQconnectStartParams " + uri + ": " + why);
    set_session(db);
    note_backend(db);
    return db;
}

// The version is kept in settings ("schema_version"), as SQLite keeps it in
// user_version.
int schema_version(Database& db) {
    Statement exists = station::prepare(db, "SELECT to_regclass('settings') IS NOT NULL");
    if (!station::step(db, exists) || station::column_text(exists, 0) != "t")
        return 0;
    Statement version =
        station::prepare(db, "SELECT value FROM settings WHERE key = 'schema_version'");
    if (!station::step(db, version) || station::column_is_null(version, 0))
        return 0;
    return version_number(station::column_text(version, 0));
}

void stamp_schema_version(Database& db, int version) {
    run(db, "INSERT INTO settings (key, value) VALUES ('schema_version', '" +
                std::to_string(version) +
                "') ON CONFLICT (key) DO UPDATE SET value = excluded.value");
}

bool has_station_tables(Database& db) {
    return postgres::schema_version(db) > 0;
}

bool awaits_first_station(Database& db) {
    return postgres::schema_version(db) == 0;
}

void exec_sql(Database& db, const std::string& sql) {
    run(db, sql);
}

StoreStatement* prepare(Database& db, const std::string& sql, bool kept) {
    PostgresLink& link = link_of(db);
    auto statement = std::make_unique<PostgresStatement>();
    statement->link = &link;
    statement->sql = dollar_parameters(sql, statement->parameters);
    statement->values.resize(static_cast<std::size_t>(statement->parameters));
    statement->null.assign(static_cast<std::size_t>(statement->parameters), 1);
    statement->formats.assign(static_cast<std::size_t>(statement->parameters), 0);
    if (kept && !link.lost) {
        auto found = link.kept.find(sql);
        if (found == link.kept.end()) {
            std::string name = "s" + std::to_string(++link.prepared);
            const std::string what = "PQprepare " + first_words(sql);
            PGresult* result = PQsendPrepare(link.conn, name.c_str(), statement->sql.c_str(),
                                             statement->parameters, nullptr) == 1
                                   ? collect_results(link, what)
                                   : nullptr;
            if (!result || PQresultStatus(result) != PGRES_COMMAND_OK)
                fail(link, result, what);
            PQclear(result);
            found = link.kept.emplace(sql, name).first;
        }
        statement->name = found->second;
    }
    return reinterpret_cast<StoreStatement*>(statement.release());
}

void bind_value(StoreStatement* statement, int index, const std::string& value, bool is_null,
                int format) {
    PostgresStatement& s = statement_of(statement);
    if (index < 1 || index > s.parameters)
        throw std::runtime_error("bind: parameter " + std::to_string(index) + " of " +
                                 std::to_string(s.parameters) + " in " + first_words(s.sql));
    auto at = static_cast<std::size_t>(index - 1);
    // Binary values (bytea) go as they are; texts are kept byte for byte.
    s.values[at] = format == 0 && !is_null ? to_server_text(value) : value;
    s.null[at] = is_null ? 1 : 0;
    s.formats[at] = format;
}

namespace {

PostgresCommand command_of(const PostgresStatement& s) {
    PostgresCommand command;
    command.sql = s.sql;
    command.name = s.name;
    command.parameters = s.parameters;
    command.values = s.values;
    command.null = s.null;
    command.formats = s.formats;
    command.changed = s.changed;
    command.what = (s.name.empty() ? "PQexecParams " : "PQexecPrepared ") + first_words(s.sql);
    return command;
}

}  // namespace

bool step(Database& db, StoreStatement* statement) {
    PostgresStatement& s = statement_of(statement);
    if (!s.result) {
        PostgresCommand command = command_of(s);
        if (first_words(s.sql).rfind("SELECT", 0) != 0)
            link_of(db).written = true;
        PGresult* result = flush(db, &command);
        s.result = result;
        s.rows = PQresultStatus(result) == PGRES_TUPLES_OK ? PQntuples(result) : 0;
        s.row = -1;
    }
    ++s.row;
    return s.row < s.rows;
}

void step_done(Database& db, StoreStatement* statement) {
    PostgresLink& link = link_of(db);
    PostgresStatement& s = statement_of(statement);
    // Run already (its rows were being read): only the rest of its rows go.
    // Outside a transaction the write is its own commit: it goes now.
    if (s.result || link.levels.empty() || link.lost) {
        while (postgres::step(db, statement)) {
        }
        return;
    }
    *s.changed = 0;
    link.pending.push_back(command_of(s));
    link.written = true;
}

std::int64_t rows_changed(Database& db, StoreStatement* statement) {
    flush(db, nullptr);
    return *statement_of(statement).changed;
}

void reset(StoreStatement* statement) {
    PostgresStatement& s = statement_of(statement);
    if (s.result)
        PQclear(s.result);
    s.result = nullptr;
    s.row = -1;
    s.rows = 0;
}

std::string column_text(StoreStatement* statement, int column) {
    PostgresStatement& s = statement_of(statement);
    if (!s.result || s.row < 0 || s.row >= s.rows || PQgetisnull(s.result, s.row, column))
        return {};
    return from_server_text(
        std::string(PQgetvalue(s.result, s.row, column),
                    static_cast<std::size_t>(PQgetlength(s.result, s.row, column))));
}

std::vector<std::uint8_t> column_blob(StoreStatement* statement, int column) {
    PostgresStatement& s = statement_of(statement);
    if (!s.result || s.row < 0 || s.row >= s.rows || PQgetisnull(s.result, s.row, column))
        return {};
    std::size_t size = 0;
    unsigned char* bytes = PQunescapeBytea(
        reinterpret_cast<const unsigned char*>(PQgetvalue(s.result, s.row, column)), &size);
    if (!bytes)
        throw std::runtime_error("PQunescapeBytea: out of memory");
    std::vector<std::uint8_t> blob(bytes, bytes + size);
    PQfreemem(bytes);
    return blob;
}

bool column_is_null(StoreStatement* statement, int column) {
    PostgresStatement& s = statement_of(statement);
    return !s.result || s.row < 0 || s.row >= s.rows || PQgetisnull(s.result, s.row, column) != 0;
}

namespace {

// The session lock that stands for a station's name: the name's hash under a
// number of the station's own.
bool try_name_lock(Database& db, const std::string& name) {
    Statement lock = station::prepare(db, "SELECT pg_try_advisory_lock(4735252, hashtext(?1))");
    station::bind_text(lock, 1, name);
    return station::step(db, lock) && station::column_text(lock, 0) == "t";
}

// A station killed a moment ago (or this station's own connection given up)
// holds it until its server process sees the connection closed: wait a little
// for that.
bool take_name_lock(Database& db, const std::string& name) {
    bool claimed = try_name_lock(db, name);
    for (int i = 0; i < 50 && !claimed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        claimed = try_name_lock(db, name);
    }
    return claimed;
}

}  // namespace

bool claim_station_name(Database& db, const std::string& name) {
    if (!take_name_lock(db, name))
        return false;
    link_of(db).station_name = name;
    return true;
}

bool in_transaction(Database& db) {
    PostgresLink& link = link_of(db);
    if (link.lost || link.levels.empty())
        return false;
    // A BEGIN not sent yet is a transaction of this connection already.
    return link.levels.front() != PostgresLink::kSent ||
           PQtransactionStatus(link.conn) == PQTRANS_INTRANS;
}

bool connection_lost(Database& db) {
    PostgresLink& link = link_of(db);
    return link.lost || PQstatus(link.conn) == CONNECTION_BAD;
}

void limit_answer_wait(Database& db, std::chrono::milliseconds limit) {
    link_of(db).answer_limit = limit;
}

bool reconnect_if_lost(Database& db, std::chrono::milliseconds max_wait) {
    PostgresLink& link = link_of(db);
    if (!postgres::connection_lost(db))
        return true;
    if (std::chrono::steady_clock::now() < link.next_attempt)
        return false;
    // Closing the old connection drops what it still held; a server that
    // hangs still gets no more than the connection's limit of waiting.
    const int old_pid = link.backend_pid;
    const std::string old_start = link.backend_start;
    if (PQresetStart(link.conn) == 1 && finish_connection(link.conn, PQresetPoll).empty()) {
        link.lost = false;
        link.kept.clear();  // the server forgot them with the old connection
        link.wait = std::chrono::milliseconds(0);
        link.next_attempt = {};
        try {
            set_session(db);
            note_backend(db);
            end_old_backend(db, old_pid, old_start);
            // The name's lock went with the old connection (ended just now
            // if it lived on): it is taken again before anything is
            // answered, or another station under the name would share the
            // units' sessions.
            const std::string& name = link.station_name;
            if (!name.empty() && !take_name_lock(db, name)) {
                link.lost = true;
                throw StationNameTaken(
                    "station name " + name +
                    " was taken by another station while the database connection was lost (" +
                    db.location +
                    "); this station stops rather than answer under a name it no longer holds: "
                    "stop one of the two, give each station its own --station NAME, then "
                    "start this one again");
            }
            return true;
        } catch (const StationNameTaken&) {
            throw;
        } catch (const std::runtime_error&) {
            link.lost = true;
        }
    }
    link.wait = std::min(max_wait, std::max(std::chrono::milliseconds(100), link.wait * 2));
    link.next_attempt = std::chrono::steady_clock::now() + link.wait;
    return false;
}

void begin(Database& db, bool savepoint, Durability durability) {
    PostgresLink& link = link_of(db);
    if (link.lost)
        throw_lost(db);
    if (savepoint && link.levels.size() == 1 && !link.written) {
        link.levels.push_back(PostgresLink::kLeftOut);
        return;
    }
    link.levels.push_back(link.pending.size());
    if (savepoint) {
        link.pending.push_back(plain_command("SAVEPOINT inner_step"));
        return;
    }
    link.written = false;
    link.pending.push_back(plain_command("BEGIN"));
    // A commit the station only needs to survive its own crash need not wait
    // for the server's disk.
    if (durability == Durability::system)
        link.pending.push_back(plain_command("SET LOCAL synchronous_commit = off"));
}

void commit(Database& db, bool savepoint) {
    PostgresLink& link = link_of(db);
    if (link.lost)
        throw DatabaseUnreachable("database unreachable: " + db.location +
                                  ": the connection was lost before " +
                                  (savepoint ? "RELEASE" : "COMMIT"));
    if (savepoint) {
        // The savepoint's writes are answered for here: a failure is its own.
        if (link.levels.back() == PostgresLink::kLeftOut) {
            flush(db, nullptr);
        } else {
            PostgresCommand release = plain_command("RELEASE inner_step");
            PQclear(flush(db, &release));
        }
        link.levels.pop_back();
        link.written = true;
        return;
    }
    if (link.levels.front() == PostgresLink::kSent &&
        PQtransactionStatus(link.conn) == PQTRANS_INERROR)
        throw std::runtime_error("COMMIT: the transaction was rolled back after an error");
    PostgresCommand commit_command = plain_command("COMMIT");
    PGresult* result = flush(db, &commit_command);
    // A transaction that failed answers COMMIT with ROLLBACK.
    bool rolled_back = std::strcmp(PQcmdStatus(result), "ROLLBACK") == 0;
    PQclear(result);
    link.levels.clear();
    if (rolled_back)
        throw std::runtime_error("COMMIT: the server rolled the transaction back");
}

void roll_back(Database& db, bool savepoint) {
    PostgresLink& link = link_of(db);
    if (link.levels.empty())
        return;
    std::size_t waiting_at = link.levels.back();
    link.levels.pop_back();
    // A savepoint left out is undone with the whole transaction.
    if (waiting_at == PostgresLink::kLeftOut) {
        savepoint = false;
        waiting_at = link.levels.empty() ? PostgresLink::kSent : link.levels.front();
    }
    if (!savepoint)
        link.levels.clear();
    // What this level gave since the last round trip is dropped; a BEGIN or
    // SAVEPOINT that never went needs no undoing.
    if (waiting_at != PostgresLink::kSent) {
        link.pending.resize(std::min(waiting_at, link.pending.size()));
        return;
    }
    link.pending.clear();
    if (link.lost || PQstatus(link.conn) != CONNECTION_OK)
        return;
    if (!savepoint && PQtransactionStatus(link.conn) == PQTRANS_IDLE)
        return;
    const char* sql = savepoint ? "ROLLBACK TO inner_step; RELEASE inner_step" : "ROLLBACK";
    try {
        PGresult* result = exec_bounded(link, sql, "PQexec ROLLBACK");
        if (result)
            PQclear(result);
    } catch (const DatabaseUnreachable&) {
        // Given up on with the connection: the server undoes it when it sees that.
    }
}

void bind_text(StoreStatement* statement, int index, const std::string& value) {
    bind_value(statement, index, value, false, 0);
}

void bind_int(StoreStatement* statement, int index, std::int64_t value) {
    bind_value(statement, index, std::to_string(value), false, 0);
}

void bind_null(StoreStatement* statement, int index) {
    bind_value(statement, index, {}, true, 0);
}

void bind_blob(StoreStatement* statement, int index, const std::vector<std::uint8_t>& value) {
    bind_value(statement, index, std::string(value.begin(), value.end()), false, 1);
}

std::int64_t column_int(StoreStatement* statement, int column) {
    std::string text = postgres::column_text(statement, column);
    return text == "t" ? 1 : std::strtoll(text.c_str(), nullptr, 10);
}

void finish(StoreStatement* statement, bool) {
    delete &statement_of(statement);
}

void close_connection(StoreConnection* connection) {
    delete reinterpret_cast<PostgresLink*>(connection);
}

// An advisory transaction lock: held to the transaction's end.
void take_turn(Database& db, std::int64_t key) {
    Statement turn = station::prepare_kept(db, "SELECT pg_advisory_xact_lock(?1)");
    station::bind_int(turn, 1, key);
    station::step_done(db, turn);
}

Database open_writing(const std::string& uri, bool) {
    return postgres::open(uri, false);
}

Database open_read_only(const std::string& uri) {
    return postgres::open(uri, true);
}

// A server's database outlasts the station.
std::string non_durable_reason(const std::string&) {
    return {};
}

void make_room(const std::string&) {}

std::runtime_error explain(Database&, const std::string& path, const std::string& what) {
    return std::runtime_error("database " + path + ": " + what);
}

StoreOps made_ops() {
    StoreOps ops{};
    ops.name = "PostgreSQL";
    ops.claims = is_postgresql_location;
    ops.open = open_writing;
    ops.open_read_only = open_read_only;
    ops.close = close_connection;
    ops.non_durable_reason = non_durable_reason;
    ops.make_room = make_room;
    ops.explain = explain;
    ops.exec = exec_sql;
    ops.prepare = prepare;
    ops.finish = finish;
    ops.bind_text = bind_text;
    ops.bind_int = bind_int;
    ops.bind_null = bind_null;
    ops.bind_blob = bind_blob;
    ops.column_text = column_text;
    ops.column_blob = column_blob;
    ops.column_int = column_int;
    ops.column_is_null = column_is_null;
    ops.step = step;
    ops.step_done = step_done;
    ops.reset = reset;
    ops.rows_changed = rows_changed;
    ops.in_transaction = in_transaction;
    ops.begin = begin;
    ops.commit = commit;
    ops.roll_back = roll_back;
    ops.take_turn = take_turn;
    ops.claim_station_name = claim_station_name;
    ops.reconnect_if_lost = reconnect_if_lost;
    ops.connection_lost = connection_lost;
    ops.limit_answer_wait = limit_answer_wait;
    ops.schema_version = schema_version;
    ops.stamp_schema_version = stamp_schema_version;
    ops.dialect = &SchemaStep::postgresql;
    ops.has_station_tables = has_station_tables;
    ops.awaits_first_station = awaits_first_station;
    // The server keeps its own pages whole, and copies them its own way.
    ops.integrity_problems = nullptr;
    ops.no_check =
        "check reads the station's SQLite files; a PostgreSQL server checks its own pages (see "
        "pg_amcheck)";
    ops.table_names = nullptr;
    ops.backup = nullptr;
    ops.no_backup =
        "backup copies the station's SQLite files; back a PostgreSQL database up with pg_dump";
    return ops;
}

}  // namespace postgres

const StoreOps& postgres_store() {
    static const StoreOps table = postgres::made_ops();
    return table;
}

bool is_postgresql_location(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

}  // namespace station
