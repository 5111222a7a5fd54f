#pragma once
// The PostgreSQL side of the station's database (database.h): what the
// functions there call for a Database of kind postgresql. Nothing else
// includes this.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database.h"

namespace station {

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

namespace postgres {

// sql with every ?N outside quotes written $N, and the highest N.
std::string dollar_parameters(const std::string& sql, int& highest);

// Why uri may not be used (it holds a password), or the empty text. Never
// repeats the password.
std::string uri_problem(const std::string& uri);

// A server's text holds UTF-8 without NUL only, while a unit's text is bytes.
// to_server_text writes each byte that cannot stand as it is (NUL, a byte of
// no valid UTF-8 sequence) as the code point U+10FF00 + byte, the last 256 of
// plane 16 (private use); a code point of that range the text holds has its
// four bytes written so too. Any other text goes unchanged, and
// from_server_text gives back exactly the bytes given.
std::string to_server_text(const std::string& bytes);
std::string from_server_text(const std::string& text);

Database open(const std::string& uri, bool read_only);
int schema_version(Database& db);
void apply_schema(Database& db);
void exec_sql(Database& db, const std::string& sql);
Statement prepare(Database& db, const std::string& sql, bool kept);
void bind(Statement& statement, int index, const std::string& value, bool is_null, int format);
bool step(Database& db, Statement& statement);
void step_done(Database& db, Statement& statement);
std::int64_t rows_changed(Database& db, Statement& statement);
void reset(Statement& statement);
std::string column_text(Statement& statement, int column);
std::vector<std::uint8_t> column_blob(Statement& statement, int column);
bool column_is_null(Statement& statement, int column);
bool in_transaction(Database& db);
bool claim_station_name(Database& db, const std::string& name);
bool reconnect_if_lost(Database& db, std::chrono::milliseconds max_wait);
bool connection_lost(Database& db);
void limit_answer_wait(Database& db, std::chrono::milliseconds limit);
void begin(Database& db, bool savepoint, Durability durability);
void commit(Database& db, bool savepoint);
void roll_back(Database& db, bool savepoint);

}  // namespace postgres

}  // namespace station
