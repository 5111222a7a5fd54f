/*
 * Routes database calls to a store's table of operations, so that callers need not know whether
 * SQLite or PostgreSQL is behind them. store_for picks the table from the location, the opened
 * Database carries a pointer to it, and prepare hands the same pointer to each Statement.
 * Database, Statement and Transaction release what they hold in their destructors. A Transaction
 * keeps the address of its Database, which must therefore stay in place until the transaction is
 * over.
 */
#include "database.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "store_postgres.h"
#include "store_sqlite.h"

namespace station {

// PostgreSQL is asked first and SQLite is the fallback, so a mistyped URI that postgres does not
// claim is treated as a SQLite location.
const StoreOps& store_for(const std::string& location) {
    // A SQLite store takes any location a server's store does not claim.
    const StoreOps& postgres = postgres_store();
    return postgres.claims(location) ? postgres : sqlite_store();
}

Database::Database() = default;

Database::Database(const StoreOps& ops, StoreConnection* opened)
    : store(&ops), connection(opened) {}

Database::Database(Database&& other) noexcept
    : store(other.store),
      connection(other.connection),
      location(std::move(other.location)),
      commits(other.commits) {
    // Leaves one owner of the connection; otherwise both destructors would close it.
    other.connection = nullptr;
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        // The old connection must be closed through the old store, so this comes before store is
        // replaced: the two objects may belong to different stores. Assigning an empty Database()
        // is thus a way to close a connection early.
        if (connection)
            store->close(connection);
        store = other.store;
        connection = other.connection;
        location = std::move(other.location);
        commits = other.commits;
        other.connection = nullptr;
    }
    return *this;
}

Database::~Database() {
    if (connection)
        store->close(connection);
}

Statement::Statement() = default;

Statement::Statement(const StoreOps& ops, StoreStatement* prepared, bool is_kept)
    : store(&ops), handle(prepared), kept(is_kept) {}

Statement::Statement(Statement&& other) noexcept
    : store(other.store), handle(other.handle), kept(other.kept) {
    other.handle = nullptr;
}

// kept tells the store whether to finalize the handle or to reset it for its next use. A
// moved-from Statement has a null handle and finishes nothing.
Statement::~Statement() {
    if (handle)
        store->finish(handle, kept);
}

// The first match wins: DIAGHOST_DB, then the system folder for root (effective user 0), then the
// user's home, and last a file in the current folder when HOME is unset.
std::string default_database_path() {
    if (const char* explicit_path = std::getenv("DIAGHOST_DB"))
        return explicit_path;
    if (geteuid() == 0)
        return "/var/lib/diaghost/station.db";
    if (const char* home = std::getenv("HOME"))
        return std::string(home) + "/.local/share/diaghost/station.db";
    return "diaghost.db";
}

std::string non_durable_reason(const std::string& location) {
    return store_for(location).non_durable_reason(location);
}

void make_database_folder(const std::string& location) {
    store_for(location).make_room(location);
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
    // Checked before the store opens anything, so a refused location is not created as a side
    // effect.
    refuse_non_durable(location);
    Database db = store_for(location).open(location, create);
    db.location = location;
    return db;
}

Database open_store_read_only(const std::string& location) {
    refuse_non_durable(location);
    Database db = store_for(location).open_read_only(location);
    db.location = location;
    return db;
}

void ensure_schema(Database& db, const std::string& path) {
    try {
        // DatabaseUnreachable is itself a runtime_error, so its handler has to come first. It is
        // rethrown unchanged to let callers still catch it by type; other runtime errors are
        // replaced by the store's explanation, which gets the path and the original text.
        apply_schema(db);
    } catch (const DatabaseUnreachable&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw db.store->explain(db, path, error.what());
    }
}

Database open_database(const std::string& path, bool create) {
    Database db = open_store(path, create);
    // If this throws, db goes out of scope and its connection is closed.
    ensure_schema(db, path);
    return db;
}

int schema_version(Database& db) {
    return db.store->schema_version(db);
}

bool has_station_tables(Database& db) {
    return db.store->has_station_tables(db);
}

bool awaits_first_station(Database& db) {
    return db.store->awaits_first_station(db);
}

bool in_transaction(Database& db) {
    return db.store->in_transaction(db);
}

bool reconnect_if_lost(Database& db, std::chrono::milliseconds max_wait) {
    return db.store->reconnect_if_lost(db, max_wait);
}

void limit_answer_wait(Database& db, std::chrono::milliseconds limit) {
    db.store->limit_answer_wait(db, limit);
}

bool connection_lost(Database& db) {
    return db.store->connection_lost(db);
}

void exec_sql(Database& db, const std::string& sql) {
    db.store->exec(db, sql);
}

Statement prepare(Database& db, const std::string& sql) {
    return Statement(*db.store, db.store->prepare(db, sql, false), false);
}

// The flag is given twice on purpose: the store learns to keep the prepared statement, and the
// Statement learns not to have it finalized when it goes. The two must agree.
Statement prepare_kept(Database& db, const std::string& sql) {
    return Statement(*db.store, db.store->prepare(db, sql, true), true);
}

// The binders and column readers go through the statement's own store pointer, which is null in a
// default-made Statement; use them on one that came from prepare or prepare_kept.
void bind_text(Statement& statement, int index, const std::string& value) {
    statement.store->bind_text(statement.handle, index, value);
}

void bind_int(Statement& statement, int index, std::int64_t value) {
    statement.store->bind_int(statement.handle, index, value);
}

void bind_null(Statement& statement, int index) {
    statement.store->bind_null(statement.handle, index);
}

void bind_blob(Statement& statement, int index, const std::vector<std::uint8_t>& value) {
    statement.store->bind_blob(statement.handle, index, value);
}

std::vector<std::uint8_t> column_blob(Statement& statement, int column) {
    return statement.store->column_blob(statement.handle, column);
}

std::string column_text(Statement& statement, int column) {
    return statement.store->column_text(statement.handle, column);
}

std::int64_t column_int(Statement& statement, int column) {
    return statement.store->column_int(statement.handle, column);
}

bool column_is_null(Statement& statement, int column) {
    return statement.store->column_is_null(statement.handle, column);
}

// Here the store comes from db, not from the statement, so db must be the database that prepared
// it.
bool step(Database& db, Statement& statement) {
    return db.store->step(db, statement.handle);
}

void step_done(Database& db, Statement& statement) {
    db.store->step_done(db, statement.handle);
}

void reset(Statement& statement) {
    statement.store->reset(statement.handle);
}

std::int64_t rows_changed(Database& db, Statement& statement) {
    return db.store->rows_changed(db, statement.handle);
}

// Whether a transaction is open must be asked before begin, since afterwards the answer would be
// yes in either case. If begin throws, the constructor has not finished, so the destructor does
// not run and no rollback is tried.
Transaction::Transaction(Database& database, Durability durability) : db(&database) {
    savepoint = db->store->in_transaction(*db);
    db->store->begin(*db, savepoint, durability);
}

// Call at most once: db is null afterwards, which also turns the destructor into a no-op.
void Transaction::commit() {
    Database* database = db;
    db = nullptr;  // a failed commit is rolled back here, and leaves nothing to roll back
    try {
        database->store->commit(*database, savepoint);
    } catch (...) {
        database->store->roll_back(*database, savepoint);
        throw;
    }
    // Savepoints are not counted, as their work is only committed with the outer transaction: an
    // outer one with two inner ones adds 1, not 3.
    if (!savepoint)
        ++database->commits;
}

Transaction::~Transaction() {
    if (db)
        db->store->roll_back(*db, savepoint);
}

void take_turn(Database& db, std::int64_t key) {
    db.store->take_turn(db, key);
}

bool claim_station_name(Database& db, const std::string& name) {
    return db.store->claim_station_name(db, name);
}

std::optional<std::string> read_setting(Database& db, const std::string& key) {
    Statement statement = prepare_kept(db, "SELECT value FROM settings WHERE key = ?1");
    bind_text(statement, 1, key);
    // No row means the key was never stored, which callers can tell from a stored empty text.
    if (!step(db, statement))
        return std::nullopt;
    return column_text(statement, 0);
}

void write_setting(Database& db, const std::string& key, const std::string& value) {
    // One statement inserts or overwrites, so there is no gap between looking for the key and
    // writing it. excluded.value is the value this insert tried to store.
    Statement statement = prepare_kept(db,
                                       "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                                       "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    bind_text(statement, 1, key);
    bind_text(statement, 2, value);
    step_done(db, statement);
}

}  // namespace station
