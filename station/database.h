#pragma once
// The station's SQLite database: one file per station holding the MAC pool and
// the test records. Every commit is durable before the call returns.

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

namespace station {

// Owns one open connection; closes it when it goes.
struct Database {
    sqlite3* handle = nullptr;
    Database() = default;
    explicit Database(sqlite3* h) : handle(h) {}
    Database(Database&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();
};

// Owns one prepared statement; finalizes it when it goes.
struct Statement {
    sqlite3_stmt* handle = nullptr;
    Statement() = default;
    explicit Statement(sqlite3_stmt* h) : handle(h) {}
    Statement(Statement&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();
};

// Where the database lives when no --db is given.
std::string default_database_path();

// Opens the database at path (creating it when create is set), with full
// synchronous commits and the station's tables. Throws std::runtime_error
// naming the call.
Database open_database(const std::string& path, bool create = true);

// Runs SQL without results; throws std::runtime_error naming what failed.
void exec_sql(Database& db, const std::string& sql);

// Prepares a statement; throws std::runtime_error naming what failed.
Statement prepare(Database& db, const std::string& sql);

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

// A transaction taken with BEGIN IMMEDIATE; rolled back unless committed.
struct Transaction {
    Database* db = nullptr;
    explicit Transaction(Database& database);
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
