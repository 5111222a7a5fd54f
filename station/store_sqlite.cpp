#include "store_sqlite.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>

#include "database.h"

namespace station {

namespace {

// A connection's state: the handle, what its synchronous setting is now, and
// the statements prepared once (prepare_kept).
struct SqliteConnection {
    sqlite3* handle = nullptr;
    bool synchronous_full = true;
    std::map<std::string, sqlite3_stmt*> kept;
};

SqliteConnection& connection_of(Database& db) {
    return *reinterpret_cast<SqliteConnection*>(db.connection);
}

sqlite3* handle_of(Database& db) {
    return connection_of(db).handle;
}

// A statement is SQLite's own.
sqlite3_stmt* statement_of(StoreStatement* statement) {
    return reinterpret_cast<sqlite3_stmt*>(statement);
}

const StoreOps& ops();

// Owns handle from here on, even when opening it failed.
Database database_of(sqlite3* handle) {
    auto* connection = new SqliteConnection;
    connection->handle = handle;
    return Database(ops(), reinterpret_cast<StoreConnection*>(connection));
}

void close_connection(StoreConnection* opened) {
    auto* connection = reinterpret_cast<SqliteConnection*>(opened);
    for (auto& [sql, statement] : connection->kept)
        sqlite3_finalize(statement);
    if (connection->handle)
        sqlite3_close(connection->handle);
    delete connection;
}

[[noreturn]] void fail(Database& db, const std::string& what) {
    throw std::runtime_error(what + ": " + sqlite3_errmsg(handle_of(db)));
}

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
        return sqlite3_errcode(handle_of(db)) == code ||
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
    Database db = database_of(raw);
    if (rc != SQLITE_OK) {
        std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        bool missing = access(path.c_str(), F_OK) != 0 && errno == ENOENT;
        throw std::runtime_error("sqlite3_open_v2 " + path + ": " + message +
                                 (missing ? " (no such file)" : ""));
    }
    sqlite3_busy_timeout(handle_of(db), 5000);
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

void exec(Database& db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(handle_of(db), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(handle_of(db));
        sqlite3_free(message);
        std::string first_words = sql.substr(0, sql.find_first_of("\n("));
        throw std::runtime_error("sqlite3_exec " + first_words + ": " + text);
    }
}

StoreStatement* prepare_statement(Database& db, const std::string& sql, bool kept) {
    sqlite3_stmt* raw = nullptr;
    if (!kept) {
        if (sqlite3_prepare_v2(handle_of(db), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
            fail(db, "sqlite3_prepare_v2 " + sql.substr(0, 40));
        return reinterpret_cast<StoreStatement*>(raw);
    }
    SqliteConnection& connection = connection_of(db);
    auto found = connection.kept.find(sql);
    if (found == connection.kept.end()) {
        if (sqlite3_prepare_v3(connection.handle, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &raw,
                               nullptr) != SQLITE_OK)
            fail(db, "sqlite3_prepare_v3 " + sql.substr(0, 40));
        found = connection.kept.emplace(sql, raw).first;
    }
    return reinterpret_cast<StoreStatement*>(found->second);
}

void finish(StoreStatement* statement, bool kept) {
    if (!kept) {
        sqlite3_finalize(statement_of(statement));
        return;
    }
    sqlite3_reset(statement_of(statement));
    sqlite3_clear_bindings(statement_of(statement));
}

void bind_text(StoreStatement* statement, int index, const std::string& value) {
    sqlite3_bind_text(statement_of(statement), index, value.c_str(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
}

void bind_int(StoreStatement* statement, int index, std::int64_t value) {
    sqlite3_bind_int64(statement_of(statement), index, value);
}

void bind_null(StoreStatement* statement, int index) {
    sqlite3_bind_null(statement_of(statement), index);
}

void bind_blob(StoreStatement* statement, int index, const std::vector<std::uint8_t>& value) {
    sqlite3_bind_blob(statement_of(statement), index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
}

std::vector<std::uint8_t> column_blob(StoreStatement* statement, int column) {
    sqlite3_stmt* raw = statement_of(statement);
    const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, column));
    int size = sqlite3_column_bytes(raw, column);
    if (!blob || size <= 0)
        return {};
    return std::vector<std::uint8_t>(blob, blob + size);
}

std::string column_text(StoreStatement* statement, int column) {
    sqlite3_stmt* raw = statement_of(statement);
    const unsigned char* text = sqlite3_column_text(raw, column);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(raw, column)));
}

std::int64_t column_int(StoreStatement* statement, int column) {
    return sqlite3_column_int64(statement_of(statement), column);
}

bool column_is_null(StoreStatement* statement, int column) {
    return sqlite3_column_type(statement_of(statement), column) == SQLITE_NULL;
}

bool step(Database& db, StoreStatement* statement) {
    int rc = sqlite3_step(statement_of(statement));
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail(db, "sqlite3_step");
}

void step_done(Database& db, StoreStatement* statement) {
    while (step(db, statement)) {
    }
}

void reset(StoreStatement* statement) {
    sqlite3_reset(statement_of(statement));
}

std::int64_t rows_changed(Database& db, StoreStatement*) {
    return sqlite3_changes(handle_of(db));
}

bool in_transaction(Database& db) {
    return sqlite3_get_autocommit(handle_of(db)) == 0;
}

// Runs a transaction statement, prepared once per connection (parsing it
// again with every request costs more than running it); throws naming it.
void run_kept(Database& db, const char* sql) {
    Statement statement = prepare_kept(db, sql);
    const int rc = sqlite3_step(statement_of(statement.handle));
    if (rc != SQLITE_DONE && rc != SQLITE_ROW)
        fail(db, std::string("sqlite3_step ") + sql);
}

// BEGIN IMMEDIATE, so that writers queue at a transaction's start.
void begin(Database& db, bool savepoint, Durability durability) {
    if (savepoint) {
        run_kept(db, "SAVEPOINT inner_step");
        return;
    }
    // In WAL mode NORMAL writes the commit to the log without waiting for the
    // disk; FULL waits. Either survives the station being killed.
    SqliteConnection& connection = connection_of(db);
    bool full = durability == Durability::disk;
    if (full != connection.synchronous_full) {
        exec(db, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        connection.synchronous_full = full;
    }
    run_kept(db, "BEGIN IMMEDIATE");
}

void commit(Database& db, bool savepoint) {
    run_kept(db, savepoint ? "RELEASE inner_step" : "COMMIT");
}

void roll_back(Database& db, bool savepoint) {
    sqlite3* handle = handle_of(db);
    if (savepoint) {
        sqlite3_exec(handle, "ROLLBACK TO inner_step", nullptr, nullptr, nullptr);
        sqlite3_exec(handle, "RELEASE inner_step", nullptr, nullptr, nullptr);
    } else {
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

// Writers queue at BEGIN IMMEDIATE: a turn is had already.
void take_turn(Database&, std::int64_t) {}

// A file takes no lock for the station's name.
bool claim_station_name(Database&, const std::string&) {
    return true;
}

// A file's connection is never lost.
bool reconnect_if_lost(Database&, std::chrono::milliseconds) {
    return true;
}

bool connection_lost(Database&) {
    return false;
}

void limit_answer_wait(Database&, std::chrono::milliseconds) {}

int schema_version(Database& db) {
    Statement version = prepare_kept(db, "PRAGMA user_version");
    return station::step(db, version) ? static_cast<int>(station::column_int(version, 0)) : 0;
}

void stamp_schema_version(Database& db, int version) {
    exec(db, "PRAGMA user_version = " + std::to_string(version));
}

bool has_station_tables(Database& db) {
    Statement runs =
        prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'runs'");
    return station::step(db, runs);
}

// A file is made with its tables by whoever opens it to write.
bool awaits_first_station(Database&) {
    return false;
}

bool claims(const std::string&) {
    return true;
}

Database open_file(const std::string& location, bool create) {
    return open_connection(location, create);
}

Database open_file_read_only(const std::string& location) {
    return open_database_read_only(location);
}

void make_room(const std::string& location) {
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(location).parent_path(), ignored);
}

std::string sqlite_non_durable_reason(const std::string& location) {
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

// quick: PRAGMA quick_check, the structure of every page (fast, linear).
// full: PRAGMA integrity_check, which also matches every index to its table.
std::vector<std::string> integrity_problems(Database& db, bool full, int limit) {
    std::vector<std::string> problems;
    const std::string pragma = full ? "integrity_check" : "quick_check";
    Statement rows = prepare(db, "PRAGMA " + pragma + "(" + std::to_string(limit) + ")");
    while (station::step(db, rows)) {
        // A row may hold several findings, one a line, under a heading line.
        std::string text = station::column_text(rows, 0);
        std::size_t start = 0;
        while (start <= text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(start, end - start);
            if (!line.empty() && line != "ok" && line.rfind("*** in database ", 0) != 0)
                problems.push_back(line);
            start = end + 1;
        }
    }
    return problems;
}

std::vector<std::string> table_names(Database& db) {
    std::vector<std::string> tables;
    Statement names = prepare(db,
                              "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                              "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
    while (station::step(db, names))
        tables.push_back(station::column_text(names, 0));
    return tables;
}

// SQLite's online backup, all from one read snapshot: a station writing
// meanwhile is neither held up nor copied half-way. Pages are copied as they
// are, damage included.
StoreCopy backup(const std::string& source_path, const std::string& copy_path,
                 const BackupProgress& progress, int pages_per_step) {
    StoreCopy made;
    Database source = open_database_read_only(source_path);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(copy_path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    made.copy = database_of(raw);
    if (rc != SQLITE_OK)
        throw std::runtime_error("sqlite3_open_v2 " + copy_path + ": " +
                                 (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    sqlite3* copy = handle_of(made.copy);

    // One read transaction over every step: commits made meanwhile stay out of
    // the copy instead of making the backup start over.
    exec(source, "BEGIN");
    {
        Statement read =
            prepare(source, "SELECT count(*) FROM sqlite_master");  // takes the snapshot
        station::step(source, read);
        Statement page_size = prepare(source, "PRAGMA page_size");
        if (station::step(source, page_size))
            made.page_size = static_cast<int>(station::column_int(page_size, 0));
    }
    sqlite3_backup* copying = sqlite3_backup_init(copy, "main", handle_of(source), "main");
    if (!copying)
        throw std::runtime_error("sqlite3_backup_init " + source_path + " " + copy_path + ": " +
                                 sqlite3_errmsg(copy));
    int busy_waits = 0;
    try {
        do {
            rc = sqlite3_backup_step(copying, pages_per_step);
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                sqlite3_sleep(10);
                ++busy_waits;
            } else if ((rc == SQLITE_OK || rc == SQLITE_DONE) && progress) {
                progress(sqlite3_backup_remaining(copying), sqlite3_backup_pagecount(copying));
            }
        } while ((rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
                 busy_waits < 1000);
    } catch (...) {
        sqlite3_backup_finish(copying);
        throw;
    }
    made.pages = sqlite3_backup_pagecount(copying);
    int finished = sqlite3_backup_finish(copying);
    if (rc != SQLITE_DONE)
        throw std::runtime_error("sqlite3_backup_step " + source_path + " " + copy_path + ": " +
                                 sqlite3_errstr(rc) + " (" + sqlite3_errmsg(copy) + ")");
    if (finished != SQLITE_OK)
        throw std::runtime_error("sqlite3_backup_finish " + copy_path + ": " +
                                 sqlite3_errmsg(copy));
    exec(source, "COMMIT");
    return made;
}

std::runtime_error explain(Database& db, const std::string& path, const std::string& what) {
    return open_error(db, path, what);
}

StoreOps made_ops() {
    StoreOps ops{};
    ops.name = "SQLite";
    ops.claims = claims;
    ops.open = open_file;
    ops.open_read_only = open_file_read_only;
    ops.close = close_connection;
    ops.non_durable_reason = sqlite_non_durable_reason;
    ops.make_room = make_room;
    ops.explain = explain;
    ops.exec = exec;
    ops.prepare = prepare_statement;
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
    ops.dialect = &SchemaStep::sqlite;
    ops.has_station_tables = has_station_tables;
    ops.awaits_first_station = awaits_first_station;
    ops.integrity_problems = integrity_problems;
    ops.table_names = table_names;
    ops.backup = backup;
    return ops;
}

const StoreOps& ops() {
    static const StoreOps table = made_ops();
    return table;
}

}  // namespace

const StoreOps& sqlite_store() {
    return ops();
}

bool is_sqlite_uri(const std::string& name) {
    return name.size() >= 5 && strncasecmp(name.c_str(), "file:", 5) == 0;
}

Database open_connection(const std::string& path, bool create) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr);
    Database db = database_of(raw);
    if (rc != SQLITE_OK) {
        std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        std::string reason = read_only_reason(path);
        if (!reason.empty())
            throw read_only_error(path, reason);
        throw std::runtime_error("sqlite3_open_v2 " + path + ": " + message);
    }
    // SQLite falls back to reading a file it may not write; the station must write.
    if (sqlite3_db_readonly(handle_of(db), "main") == 1) {
        std::string reason = read_only_reason(path);
        throw read_only_error(path,
                              reason.empty() ? "SQLite could open it for reading only" : reason);
    }
    sqlite3_busy_timeout(handle_of(db), 5000);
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

Database open_database_read_only(const std::string& path) {
    Database db = open_read_only_connection(path, path, 0);
    std::optional<std::string> error = first_read_error(db);
    if (!error)
        return db;
    int code = sqlite3_errcode(handle_of(db));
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

}  // namespace station
