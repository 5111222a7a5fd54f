#pragma once
// The station's SQLite database: one file per station holding the MAC pool and
// the test records. Every commit is durable before the call returns.

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace station {

// Owns one open connection; closes it when it goes.
struct Database {
    sqlite3* handle = nullptr;
    bool synchronous_full = true;               // what the connection's synchronous setting is now
    std::uint64_t commits = 0;                  // transactions committed through Transaction
    std::map<std::string, sqlite3_stmt*> kept;  // statements prepared once, see prepare_kept
    Database() = default;
    explicit Database(sqlite3* h) : handle(h) {}
    Database(Database&& other) noexcept
        : handle(other.handle),
          synchronous_full(other.synchronous_full),
          commits(other.commits),
          kept(std::move(other.kept)) {
        other.handle = nullptr;
        other.kept.clear();
    }
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();
};

// Owns one prepared statement; finalizes it when it goes.
// A kept statement (owned false) is reset instead, for its next use.
struct Statement {
    sqlite3_stmt* handle = nullptr;
    bool owned = true;
    Statement() = default;
    explicit Statement(sqlite3_stmt* h, bool owns = true) : handle(h), owned(owns) {}
    Statement(Statement&& other) noexcept : handle(other.handle), owned(other.owned) {
        other.handle = nullptr;
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();
};

// Where the database lives when no --db is given.
std::string default_database_path();

// Opens the database at path (creating it when create is set), with full
// synchronous commits and the station's tables: open_connection, then
// ensure_schema. Throws std::runtime_error naming the call.
Database open_database(const std::string& path, bool create = true);

// Opens path for writing (creating it when create is set) in WAL mode with
// full synchronous commits, without touching its tables. Throws
// std::runtime_error: "database is read-only: PATH (why)" when this process
// cannot write it (file permission, a folder where PATH-wal and PATH-shm
// cannot be made, a read-only mount), "file is not a database" for a file
// that is not one, otherwise naming the call that failed.
Database open_connection(const std::string& path, bool create);

// apply_schema, with errors that name path and say what is wrong with it.
void ensure_schema(Database& db, const std::string& path);

// Opens an existing database for reading only, never creating or changing a
// file (except the -shm and -wal files that SQLite's readers make). A WAL
// database that cannot get its -shm file (a read-only folder or mount) and has
// no commits waiting in its -wal file is read as immutable. Throws
// std::runtime_error naming path and what went wrong.
Database open_database_read_only(const std::string& path);

// The version of the station's tables this program writes.
constexpr int kSchemaVersion = 3;

// The version of the tables in db (0 for a database made before versions).
int schema_version(Database& db);

// Creates the station's tables or brings older ones up to kSchemaVersion, in
// one transaction. Throws std::runtime_error for a newer schema, writing nothing.
void apply_schema(Database& db);

// Runs SQL without results; throws std::runtime_error naming what failed.
void exec_sql(Database& db, const std::string& sql);

// Prepares a statement; throws std::runtime_error naming what failed.
Statement prepare(Database& db, const std::string& sql);

// The same, for a statement run with every request: prepared once per
// connection and kept with it, reset and unbound when the returned one goes.
Statement prepare_kept(Database& db, const std::string& sql);

// Binders and column readers (1-based parameters, 0-based columns).
void bind_text(Statement& statement, int index, const std::string& value);
void bind_int(Statement& statement, int index, std::int64_t value);
void bind_null(Statement& statement, int index);
std::string column_text(Statement& statement, int column);
std::int64_t column_int(Statement& statement, int column);
bool column_is_null(Statement& statement, int column);

// Steps once: true for a row, false when done; throws on error.
bool step(Database& db, Statement& statement);

// Runs a statement that returns no rows (after binding); throws on error.
void step_done(Database& db, Statement& statement);

// How far a commit must have gone when it returns: to the disk (a power cut
// keeps it), or to the system (a crash of the station keeps it; a power cut
// may lose it).
enum class Durability { disk, system };

// A transaction taken with BEGIN IMMEDIATE, or a savepoint inside one already
// open (the outer one decides durability); rolled back unless committed.
struct Transaction {
    Database* db = nullptr;
    bool savepoint = false;
    explicit Transaction(Database& database, Durability durability = Durability::disk);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Commits; durable once this returns.
    void commit();
    ~Transaction();
};

// A text setting kept in the database, or nothing.
std::optional<std::string> read_setting(Database& db, const std::string& key);
// Stores a text setting (in the caller's transaction, if any).
void write_setting(Database& db, const std::string& key, const std::string& value);

}  // namespace station
