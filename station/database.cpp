#include "database.h"

#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "database_postgres.h"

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

// What version 2 adds: how each run was judged, what the station found wrong
// with a run (discrepancies), and each unit's session with a station, so that
// a restarted station carries on with the runs it had open.
const char* const kSchemaVersion2 = R"sql(
CREATE TABLE IF NOT EXISTS run_discrepancies (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id INTEGER NOT NULL REFERENCES runs (id),
    at TEXT NOT NULL,
    text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS run_discrepancies_by_run ON run_discrepancies (run_id, id);
CREATE TABLE IF NOT EXISTS unit_sessions (
    station_address TEXT NOT NULL,
    unit TEXT NOT NULL,
    run_id INTEGER REFERENCES runs (id),
    run_first_xid INTEGER,
    xids_seen TEXT NOT NULL,
    commands_seen INTEGER NOT NULL,
    replays BLOB,
    last_heard_at TEXT NOT NULL,
    PRIMARY KEY (station_address, unit)
);
)sql";

// What version 3 adds: the station that wrote each run and that offered and
// settled each address, so that stations sharing records can tell them apart.
// Rows written before stay NULL: their station is not known.
const char* const kSchemaVersion3 = R"sql(
CREATE INDEX IF NOT EXISTS runs_by_station ON runs (station, id);
)sql";

// What version 4 changes: a unit's session belongs to a station by name too,
// so that stations sharing a database (whose LANs may use the same addresses)
// keep apart. Sessions written before belong to no station (''): the next
// station to serve on the database takes them (claim_unit_sessions).
const char* const kSchemaVersion4 = R"sql(
CREATE TABLE unit_sessions_by_station (
    station TEXT NOT NULL,
    station_address TEXT NOT NULL,
    unit TEXT NOT NULL,
    run_id INTEGER REFERENCES runs (id),
    run_first_xid INTEGER,
    xids_seen TEXT NOT NULL,
    commands_seen INTEGER NOT NULL,
    replays BLOB,
    last_heard_at TEXT NOT NULL,
    PRIMARY KEY (station, station_address, unit)
);
INSERT INTO unit_sessions_by_station
    SELECT '', station_address, unit, run_id, run_first_xid, xids_seen, commands_seen,
           replays, last_heard_at FROM unit_sessions;
DROP TABLE unit_sessions;
ALTER TABLE unit_sessions_by_station RENAME TO unit_sessions;
)sql";

// What version 5 changes: a question is recorded when it is asked, under the
// (counted) xid of the request that asked it, and its answer when it comes;
// one never answered (its run ended first) keeps no answer. The answer's
// columns may therefore be NULL. Questions written before were answered and
// have no xid.
const char* const kSchemaVersion5 = R"sql(
CREATE TABLE questions_asked (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    run_id INTEGER NOT NULL REFERENCES runs (id),
    asked_at TEXT NOT NULL,
    answered_at TEXT,
    text TEXT NOT NULL,
    answer INTEGER,
    answered_by TEXT,
    wait_ms INTEGER,
    xid INTEGER
);
INSERT INTO questions_asked (id, run_id, asked_at, answered_at, text, answer, answered_by, wait_ms)
    SELECT id, run_id, asked_at, answered_at, text, answer, answered_by, wait_ms FROM questions;
DROP TABLE questions;
ALTER TABLE questions_asked RENAME TO questions;
CREATE INDEX questions_by_run ON questions (run_id, id);
CREATE UNIQUE INDEX questions_by_request ON questions (run_id, xid);
)sql";

bool has_column(Database& db, const std::string& table, const std::string& column) {
    Statement columns = prepare(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    bind_text(columns, 1, table);
    bind_text(columns, 2, column);
    return step(db, columns);
}

}  // namespace

int schema_version(Database& db) {
    if (db.kind == StoreKind::postgresql)
        return postgres::schema_version(db);
    Statement version = prepare_kept(db, "PRAGMA user_version");
    return step(db, version) ? static_cast<int>(column_int(version, 0)) : 0;
}

void apply_schema(Database& db) {
    if (db.kind == StoreKind::postgresql) {
        postgres::apply_schema(db);
        return;
    }
    int found = schema_version(db);
    if (found > kSchemaVersion)
        throw std::runtime_error("the database's schema is version " + std::to_string(found) +
                                 ", newer than this diaghost knows (" +
                                 std::to_string(kSchemaVersion) +
                                 "); use a newer diaghost, nothing was written");
    if (found == kSchemaVersion)
        return;
    Transaction transaction(db);
    exec_sql(db, kSchema);
    if (!has_column(db, "runs", "kind"))
        exec_sql(db, "ALTER TABLE runs ADD COLUMN kind TEXT");
    if (!has_column(db, "runs", "verdict_reason"))
        exec_sql(db, "ALTER TABLE runs ADD COLUMN verdict_reason TEXT");
    exec_sql(db, kSchemaVersion2);
    if (!has_column(db, "runs", "station"))
        exec_sql(db, "ALTER TABLE runs ADD COLUMN station TEXT");
    if (!has_column(db, "mac_addresses", "offered_by"))
        exec_sql(db, "ALTER TABLE mac_addresses ADD COLUMN offered_by TEXT");
    if (!has_column(db, "mac_addresses", "settled_by"))
        exec_sql(db, "ALTER TABLE mac_addresses ADD COLUMN settled_by TEXT");
    exec_sql(db, kSchemaVersion3);
    if (!has_column(db, "unit_sessions", "station"))
        exec_sql(db, kSchemaVersion4);
    if (!has_column(db, "questions", "xid"))
        exec_sql(db, kSchemaVersion5);
    exec_sql(db, "PRAGMA user_version = " + std::to_string(kSchemaVersion));
    transaction.commit();
}

Database::Database() = default;

Database::Database(sqlite3* h) : handle(h) {}

Database::Database(Database&& other) noexcept
    : kind(other.kind),
      handle(other.handle),
      postgres(std::move(other.postgres)),
      location(std::move(other.location)),
      synchronous_full(other.synchronous_full),
      commits(other.commits),
      kept(std::move(other.kept)) {
    other.handle = nullptr;
    other.kept.clear();
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        for (auto& [sql, statement] : kept)
            sqlite3_finalize(statement);
        if (handle)
            sqlite3_close(handle);
        kind = other.kind;
        handle = other.handle;
        postgres = std::move(other.postgres);
        location = std::move(other.location);
        synchronous_full = other.synchronous_full;
        commits = other.commits;
        kept = std::move(other.kept);
        other.kept.clear();
        other.handle = nullptr;
    }
    return *this;
}

Database::~Database() {
    for (auto& [sql, statement] : kept)
        sqlite3_finalize(statement);
    if (handle)
        sqlite3_close(handle);
}

Statement::Statement() = default;

Statement::Statement(sqlite3_stmt* h, bool owns) : handle(h), owned(owns) {}

Statement::Statement(std::unique_ptr<PostgresStatement> statement)
    : postgres(std::move(statement)) {}

Statement::Statement(Statement&& other) noexcept
    : handle(other.handle), owned(other.owned), postgres(std::move(other.postgres)) {
    other.handle = nullptr;
}

Statement::~Statement() {
    if (!handle)
        return;
    if (owned) {
        sqlite3_finalize(handle);
    } else {
        sqlite3_reset(handle);
        sqlite3_clear_bindings(handle);
    }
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

namespace {

// The errno values that mean "not allowed here" rather than "not there".
bool is_permission_error(int error) {
    return error == EACCES || error == EROFS || error == EPERM;
}

// Why path cannot be written by this process, or nothing when the file system
// allows it. Root passes every permission check, but not a read-only mount.
std::string read_only_reason(const std::string& path) {
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty())
        folder = ".";
    struct statvfs mount {};
    if (statvfs(folder.c_str(), &mount) == 0 && (mount.f_flag & ST_RDONLY) != 0)
        return "it is on a read-only mount";
    bool folder_writable = access(folder.c_str(), W_OK | X_OK) == 0 || !is_permission_error(errno);
    if (access(path.c_str(), F_OK) != 0)
        return folder_writable ? "" : "its folder does not let this user create it";
    if (access(path.c_str(), W_OK) != 0 && is_permission_error(errno))
        return "the file has no write permission for this user";
    // WAL needs path-wal and path-shm beside the database, made when missing.
    for (const char* suffix : {"-wal", "-shm"}) {
        std::string companion = path + suffix;
        if (access(companion.c_str(), F_OK) == 0) {
            if (access(companion.c_str(), W_OK) != 0 && is_permission_error(errno))
                return companion + " has no write permission for this user";
        } else if (!folder_writable) {
            return "its folder does not let this user create " + companion;
        }
    }
    return {};
}

std::runtime_error read_only_error(const std::string& path, const std::string& reason) {
    return std::runtime_error("database is read-only: " + path + " (" + reason +
                              "); the station writes every allocation and record to it, so "
                              "give --db a database this user can write");
}

// Says what is wrong with path after the call described by what failed on db.
std::runtime_error open_error(Database& db, const std::string& path, const std::string& what) {
    // The code, unless a rollback since has reset it; then SQLite's words for it.
    auto is = [&](int code) {
        return sqlite3_errcode(db.handle) == code ||
               what.find(sqlite3_errstr(code)) != std::string::npos;
    };
    if (is(SQLITE_NOTADB)) {
        return std::runtime_error("database " + path + ": file is not a database (" + what +
                                  "); if it is the station's database its header is damaged: "
                                  "keep the file as it is; restoring a backup is the operator's "
                                  "decision");
    }
    if (is(SQLITE_CORRUPT)) {
        return std::runtime_error("database " + path + " is damaged (" + what +
                                  "); run `diaghost check --db " + path +
                                  "` for a full integrity check");
    }
    if (is(SQLITE_READONLY) || is(SQLITE_CANTOPEN)) {
        std::string reason = read_only_reason(path);
        if (!reason.empty())
            return read_only_error(path, reason);
    }
    return std::runtime_error("database " + path + ": " + what);
}

// path as a file: URI, every byte that could be taken for URI syntax escaped.
std::string file_uri(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (char c : path) {
        auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || std::strchr("/._-~", c) != nullptr) {
            uri += c;
        } else {
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0xf];
        }
    }
    return uri;
}

Database open_read_only_connection(const std::string& path, const std::string& name, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | flags, nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        bool missing = access(path.c_str(), F_OK) != 0 && errno == ENOENT;
        throw std::runtime_error("sqlite3_open_v2 " + path + ": " + message +
                                 (missing ? " (no such file)" : ""));
    }
    sqlite3_busy_timeout(db.handle, 5000);
    return db;
}

// Reads the schema, the first thing that touches the file; the error, if any.
std::optional<std::string> first_read_error(Database& db) {
    try {
        Statement statement = prepare(db, "SELECT count(*) FROM sqlite_master");
        step(db, statement);
    } catch (const std::runtime_error& error) {
        return std::string(error.what());
    }
    return std::nullopt;
}

}  // namespace

Database open_connection(const std::string& path, bool create) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
    Database db(raw);
    if (rc != SQLITE_OK) {
        std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        std::string reason = read_only_reason(path);
        if (!reason.empty())
            throw read_only_error(path, reason);
        throw std::runtime_error("sqlite3_open_v2 " + path + ": " + message);
    }
    // SQLite falls back to reading a file it may not write; the station must write.
    if (sqlite3_db_readonly(db.handle, "main") == 1) {
        std::string reason = read_only_reason(path);
        throw read_only_error(path,
                              reason.empty() ? "SQLite could open it for reading only" : reason);
    }
    sqlite3_busy_timeout(db.handle, 5000);
    try {
        // WAL with synchronous FULL makes every commit durable once it returns.
        exec_sql(db, "PRAGMA journal_mode=WAL");
        exec_sql(db, "PRAGMA synchronous=FULL");
        exec_sql(db, "PRAGMA foreign_keys=ON");
    } catch (const std::runtime_error& error) {
        throw open_error(db, path, error.what());
    }
    return db;
}

void ensure_schema(Database& db, const std::string& path) {
    if (db.kind == StoreKind::postgresql) {
        try {
            apply_schema(db);
        } catch (const DatabaseUnreachable&) {
            throw;
        } catch (const std::runtime_error& error) {
            throw std::runtime_error("database " + path + ": " + error.what());
        }
        return;
    }
    try {
        apply_schema(db);
    } catch (const std::runtime_error& error) {
        throw open_error(db, path, error.what());
    }
}

Database open_database(const std::string& path, bool create) {
    Database db = open_store(path, create);
    ensure_schema(db, path);
    return db;
}

bool is_postgresql_location(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

bool is_sqlite_uri(const std::string& name) {
    return name.size() >= 5 && strncasecmp(name.c_str(), "file:", 5) == 0;
}

std::string non_durable_reason(const std::string& location) {
    if (is_postgresql_location(location))
        return {};
    const std::string lost =
        ": the pool and the records would be lost when the station stops, and a station "
        "started again would give the same addresses again";
    if (location.empty())
        return "an empty name is a temporary database" + lost;
    if (location == ":memory:")
        return "a database in memory" + lost;
    // mode=memory or file::memory: ask for memory, other keys change how
    // the file is kept.
    if (is_sqlite_uri(location))
        return "a SQLite URI, which the station does not take (it may name a database in "
               "memory, or change how the file is kept); give the database file's path";
    return {};
}

namespace {

// The commands refuse such a database first (status 2); this keeps every
// other way in from opening one.
void refuse_non_durable(const std::string& location) {
    const std::string reason = non_durable_reason(location);
    if (!reason.empty())
        throw std::runtime_error("database \"" + location + "\": " + reason);
}

}  // namespace

Database open_store(const std::string& location, bool create) {
    if (is_postgresql_location(location))
        return postgres::open(location, false);
    refuse_non_durable(location);
    Database db = open_connection(location, create);
    db.location = location;
    return db;
}

Database open_store_read_only(const std::string& location) {
    if (is_postgresql_location(location))
        return postgres::open(location, true);
    refuse_non_durable(location);
    Database db = open_database_read_only(location);
    db.location = location;
    return db;
}

bool in_transaction(Database& db) {
    if (db.kind == StoreKind::postgresql)
        return postgres::in_transaction(db);
    return sqlite3_get_autocommit(db.handle) == 0;
}

bool reconnect_if_lost(Database& db, std::chrono::milliseconds max_wait) {
    return db.kind != StoreKind::postgresql || postgres::reconnect_if_lost(db, max_wait);
}

void limit_answer_wait(Database& db, std::chrono::milliseconds limit) {
    if (db.kind == StoreKind::postgresql)
        postgres::limit_answer_wait(db, limit);
}

bool connection_lost(Database& db) {
    return db.kind == StoreKind::postgresql && postgres::connection_lost(db);
}

Database open_database_read_only(const std::string& path) {
    Database db = open_read_only_connection(path, path, 0);
    std::optional<std::string> error = first_read_error(db);
    if (!error)
        return db;
    int code = sqlite3_errcode(db.handle);
    if (code != SQLITE_READONLY && code != SQLITE_CANTOPEN)
        throw open_error(db, path, *error);
    // Reading a WAL database takes its -shm file, made when missing; in a folder
    // or on a mount that allows no new file, a database with no commits waiting
    // in its -wal file can be read as immutable instead.
    struct stat wal {};
    bool commits_waiting = stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0;
    if (commits_waiting) {
        std::string reason = read_only_reason(path);
        throw std::runtime_error(
            "database " + path + ": cannot be read here (" + *error + "): " + path +
            "-wal holds commits not yet in the database file" +
            (reason.empty() ? "" : " and " + reason) +
            "; read it where it can be written, or copy it with its -wal file");
    }
    db = open_read_only_connection(path, file_uri(path) + "?immutable=1", SQLITE_OPEN_URI);
    error = first_read_error(db);
    if (error)
        throw open_error(db, path, *error);
    return db;
}

void exec_sql(Database& db, const std::string& sql) {
    if (db.kind == StoreKind::postgresql) {
        postgres::exec_sql(db, sql);
        return;
    }
    char* message = nullptr;
    if (sqlite3_exec(db.handle, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db.handle);
        sqlite3_free(message);
        std::string first_words = sql.substr(0, sql.find_first_of("\n("));
        throw std::runtime_error("sqlite3_exec " + first_words + ": " + text);
    }
}

Statement prepare(Database& db, const std::string& sql) {
    if (db.kind == StoreKind::postgresql)
        return postgres::prepare(db, sql, false);
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        fail(db, "sqlite3_prepare_v2 " + sql.substr(0, 40));
    return Statement(raw);
}

Statement prepare_kept(Database& db, const std::string& sql) {
    if (db.kind == StoreKind::postgresql)
        return postgres::prepare(db, sql, true);
    auto found = db.kept.find(sql);
    if (found == db.kept.end()) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v3(db.handle, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw,
                               nullptr) != SQLITE_OK)
            fail(db, "sqlite3_prepare_v3 " + sql.substr(0, 40));
        found = db.kept.emplace(sql, raw).first;
    }
    return Statement(found->second, false);
}

void bind_text(Statement& statement, int index, const std::string& value) {
    if (statement.postgres) {
        postgres::bind(statement, index, value, false, 0);
        return;
    }
    sqlite3_bind_text(statement.handle, index, value.c_str(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
}

void bind_int(Statement& statement, int index, std::int64_t value) {
    if (statement.postgres) {
        postgres::bind(statement, index, std::to_string(value), false, 0);
        return;
    }
    sqlite3_bind_int64(statement.handle, index, value);
}

void bind_null(Statement& statement, int index) {
    if (statement.postgres) {
        postgres::bind(statement, index, {}, true, 0);
        return;
    }
    sqlite3_bind_null(statement.handle, index);
}

void bind_blob(Statement& statement, int index, const std::vector<std::uint8_t>& value) {
    if (statement.postgres) {
        postgres::bind(statement, index, std::string(value.begin(), value.end()), false, 1);
        return;
    }
    sqlite3_bind_blob(statement.handle, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
}

std::vector<std::uint8_t> column_blob(Statement& statement, int column) {
    if (statement.postgres)
        return postgres::column_blob(statement, column);
    const auto* blob =
        static_cast<const std::uint8_t*>(sqlite3_column_blob(statement.handle, column));
    int size = sqlite3_column_bytes(statement.handle, column);
    if (!blob || size <= 0)
        return {};
    return std::vector<std::uint8_t>(blob, blob + size);
}

std::string column_text(Statement& statement, int column) {
    if (statement.postgres)
        return postgres::column_text(statement, column);
    const unsigned char* text = sqlite3_column_text(statement.handle, column);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement.handle, column)));
}

std::int64_t column_int(Statement& statement, int column) {
    if (statement.postgres) {
        std::string text = postgres::column_text(statement, column);
        return text == "t" ? 1 : std::strtoll(text.c_str(), nullptr, 10);
    }
    return sqlite3_column_int64(statement.handle, column);
}

bool column_is_null(Statement& statement, int column) {
    if (statement.postgres)
        return postgres::column_is_null(statement, column);
    return sqlite3_column_type(statement.handle, column) == SQLITE_NULL;
}

bool step(Database& db, Statement& statement) {
    if (statement.postgres)
        return postgres::step(db, statement);
    int rc = sqlite3_step(statement.handle);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(db, "sqlite3_step");
}

void step_done(Database& db, Statement& statement) {
    if (statement.postgres) {
        postgres::step_done(db, statement);
        return;
    }
    while (step(db, statement)) {
    }
}

void reset(Statement& statement) {
    if (statement.postgres) {
        postgres::reset(statement);
        return;
    }
    sqlite3_reset(statement.handle);
}

std::int64_t rows_changed(Database& db, Statement& statement) {
    if (statement.postgres)
        return postgres::rows_changed(db, statement);
    return sqlite3_changes(db.handle);
}

namespace {

// Runs a transaction statement, prepared once per connection (parsing it
// again with every request costs more than running it); throws naming it.
void run_kept(Database& db, const char* sql) {
    Statement statement = prepare_kept(db, sql);
    const int rc = sqlite3_step(statement.handle);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        fail(db, std::string("sqlite3_step ") + sql);
}

}  // namespace

Transaction::Transaction(Database& database, Durability durability) : db(&database) {
    if (db->kind == StoreKind::postgresql) {
        savepoint = postgres::in_transaction(*db);
        postgres::begin(*db, savepoint, durability);
        return;
    }
    if (sqlite3_get_autocommit(db->handle) == 0) {
        savepoint = true;
        run_kept(*db, "SAVEPOINT inner_step");
        return;
    }
    // In WAL mode NORMAL writes the commit to the log without waiting for the
    // disk; FULL waits. Either survives the station being killed.
    bool full = durability == Durability::disk;
    if (full != db->synchronous_full) {
        exec_sql(*db, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        db->synchronous_full = full;
    }
    run_kept(*db, "BEGIN IMMEDIATE");
}

void Transaction::commit() {
    if (db->kind == StoreKind::postgresql) {
        Database* database = db;
        db = nullptr;  // a failed COMMIT leaves nothing to roll back
        try {
            postgres::commit(*database, savepoint);
        } catch (...) {
            postgres::roll_back(*database, savepoint);
            throw;
        }
        if (!savepoint)
            ++database->commits;
        return;
    }
    run_kept(*db, savepoint ? "RELEASE inner_step" : "COMMIT");
    if (!savepoint)
        ++db->commits;
    db = nullptr;
}

Transaction::~Transaction() {
    if (!db)
        return;
    if (db->kind == StoreKind::postgresql) {
        postgres::roll_back(*db, savepoint);
        return;
    }
    if (savepoint) {
        sqlite3_exec(db->handle, "ROLLBACK TO inner_step", nullptr, nullptr, nullptr);
        sqlite3_exec(db->handle, "RELEASE inner_step", nullptr, nullptr, nullptr);
    } else {
        sqlite3_exec(db->handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void take_turn(Database& db, std::int64_t key) {
    if (db.kind != StoreKind::postgresql)
        return;
    Statement turn = prepare_kept(db, "SELECT pg_advisory_xact_lock(?1)");
    bind_int(turn, 1, key);
    step_done(db, turn);
}

bool claim_station_name(Database& db, const std::string& name) {
    return db.kind != StoreKind::postgresql || postgres::claim_station_name(db, name);
}

std::optional<std::string> read_setting(Database& db, const std::string& key) {
    Statement statement = prepare_kept(db, "SELECT value FROM settings WHERE key = ?1");
    bind_text(statement, 1, key);
    if (!step(db, statement))
        return std::nullopt;
    return column_text(statement, 0);
}

void write_setting(Database& db, const std::string& key, const std::string& value) {
    Statement statement = prepare_kept(db,
                                       "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                                       "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    bind_text(statement, 1, key);
    bind_text(statement, 2, value);
    step_done(db, statement);
}

}  // namespace station
