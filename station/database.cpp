#include "database.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace station {

namespace {

[[noreturn]] void fail(Database& db, const std::string& what) {
    throw std::runtime_error(what + ": " + sqlite3_errmsg(db.handle));
}

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mac_addresses (
    address INTEGER PRIMARY KEY,
    state TEXT NOT NULL CHECK (state IN ('offered', 'programmed', 'failed')),
    unit TEXT NOT NULL,
    run_id INTEGER,
    offered_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    unit TEXT NOT NULL,
    banner TEXT,
    mac_address TEXT,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    verdict TEXT,
    end_reason TEXT
);
CREATE INDEX IF NOT EXISTS runs_by_unit ON runs (unit, id);
CREATE TABLE IF NOT EXISTS messages (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id INTEGER NOT NULL REFERENCES runs (id),
    at TEXT NOT NULL,
    status INTEGER NOT NULL,
    text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS messages_by_run ON messages (run_id, id);
CREATE TABLE IF NOT EXISTS questions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id INTEGER NOT NULL REFERENCES runs (id),
    asked_at TEXT NOT NULL,
    answered_at TEXT NOT NULL,
    text TEXT NOT NULL,
    answer INTEGER NOT NULL,
    answered_by TEXT NOT NULL,
    wait_ms INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS questions_by_run ON questions (run_id, id);
)sql";

}  // namespace

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (handle)
            sqlite3_close(handle);
        handle = other.handle;
        other.handle = nullptr;
    }
    return *this;
}

Database::~Database() {
    if (handle)
        sqlite3_close(handle);
}

Statement::~Statement() {
    if (handle)
        sqlite3_finalize(handle);
}

std::string default_database_path() {
    if (const char* explicit_path = std::getenv("DIAGHOST_DB"))
        return explicit_path;
    if (geteuid() == 0)
        return "/var/lib/diaghost/station.db";
    if (const char* home = std::getenv("HOME"))
        return std::string(home) + "/.local/share/diaghost/station.db";
    return "diaghost.db";
}

Database open_database(const std::string& path, bool create) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        throw std::runtime_error("sqlite3_open_v2 " + path + ": " + message);
    }
    sqlite3_busy_timeout(db.handle, 5000);
    try {
        // WAL with synchronous FULL makes every commit durable once it returns.
        exec_sql(db, "PRAGMA journal_mode=WAL");
        exec_sql(db, "PRAGMA synchronous=FULL");
        exec_sql(db, "PRAGMA foreign_keys=ON");
        exec_sql(db, kSchema);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error("database " + path + ": " + error.what());
    }
    return db;
}

void exec_sql(Database& db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db.handle, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db.handle);
        sqlite3_free(message);
        std::string first_words = sql.substr(0, sql.find_first_of("\n("));
        throw std::runtime_error("sqlite3_exec " + first_words + ": " + text);
    }
}

Statement prepare(Database& db, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        fail(db, "sqlite3_prepare_v2 " + sql.substr(0, 40));
    return Statement(raw);
}

void bind_text(Statement& statement, int index, const std::string& value) {
    sqlite3_bind_text(statement.handle, index, value.c_str(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
}

void bind_int(Statement& statement, int index, std::int64_t value) {
    sqlite3_bind_int64(statement.handle, index, value);
}

void bind_null(Statement& statement, int index) {
    sqlite3_bind_null(statement.handle, index);
}

std::string column_text(Statement& statement, int column) {
    const unsigned char* text = sqlite3_column_text(statement.handle, column);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement.handle, column)));
}

std::int64_t column_int(Statement& statement, int column) {
    return sqlite3_column_int64(statement.handle, column);
}

bool column_is_null(Statement& statement, int column) {
    return sqlite3_column_type(statement.handle, column) == SQLITE_NULL;
}

bool step(Database& db, Statement& statement) {
    int rc = sqlite3_step(statement.handle);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(db, "sqlite3_step");
}

void step_done(Database& db, Statement& statement) {
    while (step(db, statement)) {
    }
}

Transaction::Transaction(Database& database) : db(&database) {
    exec_sql(*db, "BEGIN IMMEDIATE");
}

void Transaction::commit() {
    exec_sql(*db, "COMMIT");
    db = nullptr;
}

Transaction::~Transaction() {
    if (db)
        sqlite3_exec(db->handle, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::optional<std::string> read_setting(Database& db, const std::string& key) {
    Statement statement = prepare(db, "SELECT value FROM settings WHERE key = ?1");
    bind_text(statement, 1, key);
    if (!step(db, statement))
        return std::nullopt;
    return column_text(statement, 0);
}

void write_setting(Database& db, const std::string& key, const std::string& value) {
    Statement statement = prepare(db,
                                  "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                                  "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    bind_text(statement, 1, key);
    bind_text(statement, 2, value);
    step_done(db, statement);
}

}  // namespace station
