#pragma once
// The station's database, holding the MAC pool and the test records: a SQLite
// file of the station's own (the default), or a PostgreSQL database that
// several stations share. One interface for both, each store behind its table
// of operations (store.h; store_sqlite.cpp, store_postgres.cpp); the SQL the
// station runs is written so that both take it ("?N" parameters, ON CONFLICT,
// RETURNING). Every commit is durable before the call returns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store.h"

namespace station {

// Whether location names a PostgreSQL database (a postgresql:// or
// postgres:// URI) rather than a SQLite file.
bool is_postgresql_location(const std::string& location);

// The store that keeps the database at location.
const StoreOps& store_for(const std::string& location);

// Owns one open connection of a store; closes it when it goes.
struct Database {
    const StoreOps* store = nullptr;
    StoreConnection* connection = nullptr;  // the store's own
    std::string location;                   // the path, or the URI (never holds a password)
    std::uint64_t commits = 0;              // transactions committed through Transaction
    Database();
    Database(const StoreOps& ops, StoreConnection* opened);
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();
};

// Owns one prepared statement; finalizes it when it goes.
// A kept statement is reset instead, for its next use.
struct Statement {
    const StoreOps* store = nullptr;
    StoreStatement* handle = nullptr;
    bool kept = false;
    Statement();
    Statement(const StoreOps& ops, StoreStatement* prepared, bool is_kept);
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();
};

// A store's copy of a database (StoreOps::backup): the copy, still open, and
// its pages and their size.
struct StoreCopy {
    Database copy;
    int page_size = 0;
    int pages = 0;
};

// A write the database refused because another connection wrote the same
// row first (a unique key taken, a serialization failure, a deadlock): the
// step that threw is undone and may be tried again.
struct WriteConflict : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The database cannot be reached (the server gone, the connection lost).
// Nothing of the transaction it happened in was committed.
struct DatabaseUnreachable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The station's name was taken by another station while its connection was
// lost: the name's lock could not be had again on the new connection, and the
// station must not answer under a name it does not hold.
struct StationNameTaken : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Where the database lives when no --db is given: DIAGHOST_DB when set (a
// path or a URI), else the station's usual file.
std::string default_database_path();

// Why location would not keep what the station writes (a database in memory,
// a temporary one, or a SQLite URI, which may name either), or the empty text
// when it names a file or a PostgreSQL database.
std::string non_durable_reason(const std::string& location);

// Whether SQLite may read name as a URI rather than a file's path (it starts
// "file:", in any case); such a file is named by a path ("./file:x.db").
bool is_sqlite_uri(const std::string& name);

// Opens location: a SQLite path (open_connection's rules) or a PostgreSQL URI
// (connects; create does not apply). A URI that holds a password is refused:
// it would show in the process list and the logs; libpq's password file, its
// service file or peer authentication serve instead.
Database open_store(const std::string& location, bool create);

// Opens location for reading only: open_database_read_only for a path; a
// PostgreSQL connection whose transactions are read-only.
Database open_store_read_only(const std::string& location);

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
constexpr int kSchemaVersion = 5;

// The version of the tables in db (0 for a database made before versions, or
// for a PostgreSQL database without the station's tables).
int schema_version(Database& db);

// Creates the station's tables or brings older ones up to kSchemaVersion, in
// one transaction: each version's step after the one found (schema.cpp).
// Throws std::runtime_error for a newer schema, writing nothing. Stations
// sharing a PostgreSQL database that start together take turns.
void apply_schema(Database& db);

// Whether a transaction is open on db.
bool in_transaction(Database& db);

// For PostgreSQL: when the connection was lost, tries to make it again
// (at most once per backoff step, 0.1 s doubling up to max_wait, then every
// max_wait). True when the connection is up. Always true for SQLite.
bool reconnect_if_lost(Database& db, std::chrono::milliseconds max_wait);

// Whether the connection is known to be lost (always false for SQLite).
bool connection_lost(Database& db);

// For PostgreSQL: how long one statement or commit may wait for the server's
// answer, by this process's clock, before the connection is given up as lost
// (DatabaseUnreachable, "no answer from the database for N s"): a hung server
// answers nothing and its own timeouts cannot fire. Until set it is above the
// server's statement timeout (35 s). Nothing for SQLite.
void limit_answer_wait(Database& db, std::chrono::milliseconds limit);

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
void bind_blob(Statement& statement, int index, const std::vector<std::uint8_t>& value);
std::string column_text(Statement& statement, int column);
std::vector<std::uint8_t> column_blob(Statement& statement, int column);
std::int64_t column_int(Statement& statement, int column);
bool column_is_null(Statement& statement, int column);

// Steps once: true for a row, false when done; throws on error.
bool step(Database& db, Statement& statement);

// Runs a statement that returns no rows (after binding); throws on error.
void step_done(Database& db, Statement& statement);

// Makes statement ready to run again (its bindings are kept until bound anew).
void reset(Statement& statement);

// How many rows the statement last run (to its end) inserted, changed or deleted.
std::int64_t rows_changed(Database& db, Statement& statement);

// How far a commit must have gone when it returns: to the disk (a power cut
// keeps it), or to the system (a crash of the station keeps it; a power cut
// may lose it).
enum class Durability { disk, system };

// A transaction (SQLite: BEGIN IMMEDIATE, so writers queue at its start;
// PostgreSQL: READ COMMITTED, unique keys decide races), or a savepoint inside one already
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

// Within the caller's transaction, waits until no other connection holds the
// turn named key, and holds it to the transaction's end (PostgreSQL: an
// advisory transaction lock). For SQLite nothing: its writers queue at BEGIN.
void take_turn(Database& db, std::int64_t key);

// Keeps other stations from serving under name on this database while db is
// open (PostgreSQL: an advisory lock of the connection, taken again when it is
// made again). False when another connection holds it. Always true for SQLite.
bool claim_station_name(Database& db, const std::string& name);

// Whether db holds the station's tables (a shared database made for the
// stations but not served on yet, or an empty file, has none).
bool has_station_tables(Database& db);

// Whether db was made for the stations (a shared database) and holds none of
// their tables yet: the first station to serve on it makes them.
bool awaits_first_station(Database& db);

// Makes what a new database at location needs around it (a SQLite file's
// folder; nothing for a server's database).
void make_database_folder(const std::string& location);

// A text setting kept in the database, or nothing.
std::optional<std::string> read_setting(Database& db, const std::string& key);
// Stores a text setting (in the caller's transaction, if any).
void write_setting(Database& db, const std::string& key, const std::string& value);

}  // namespace station
