#pragma once
// The boundary between the station's database (database.h) and the stores
// behind it: one table of operations per store (store_sqlite.cpp,
// store_postgres.cpp), each keeping its own state behind an opaque pointer.
// Nothing but database.cpp and the stores calls through the table; the rest
// of the station uses database.h's functions.

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace station {

struct Database;
struct StoreCopy;
enum class Durability;

// A store's own state of one open connection, and of one prepared
// statement: each store casts them to its own records.
struct StoreConnection;
struct StoreStatement;

// One version of the station's tables: the statements that bring the
// version before up to it, in each store's dialect.
struct SchemaStep {
    int version;
    const char* sqlite;
    const char* postgresql;
};

// Called after each step of a backup with the pages left to copy and the total.
using BackupProgress = std::function<void(int remaining, int total)>;

struct StoreOps {
    const char* name;  // for messages: "SQLite", "PostgreSQL"
    // Whether location names a database of this store.
    bool (*claims)(const std::string& location);
    Database (*open)(const std::string& location, bool create);
    Database (*open_read_only)(const std::string& location);
    void (*close)(StoreConnection* connection);
    // Why location would not keep what the station writes, or the empty text.
    std::string (*non_durable_reason)(const std::string& location);
    // Makes what a new database at location needs around it (its folder).
    void (*make_room)(const std::string& location);
    // The error that says what is wrong with the database at path after what
    // failed on db (opening it, bringing its tables up to date).
    std::runtime_error (*explain)(Database& db, const std::string& path, const std::string& what);

    void (*exec)(Database& db, const std::string& sql);
    // kept: prepared once per connection and kept with it (finish resets it).
    StoreStatement* (*prepare)(Database& db, const std::string& sql, bool kept);
    void (*finish)(StoreStatement* statement, bool kept);
    void (*bind_text)(StoreStatement* statement, int index, const std::string& value);
    void (*bind_int)(StoreStatement* statement, int index, std::int64_t value);
    void (*bind_null)(StoreStatement* statement, int index);
    void (*bind_blob)(StoreStatement* statement, int index, const std::vector<std::uint8_t>& value);
    std::string (*column_text)(StoreStatement* statement, int column);
    std::vector<std::uint8_t> (*column_blob)(StoreStatement* statement, int column);
    std::int64_t (*column_int)(StoreStatement* statement, int column);
    bool (*column_is_null)(StoreStatement* statement, int column);
    bool (*step)(Database& db, StoreStatement* statement);
    void (*step_done)(Database& db, StoreStatement* statement);
    void (*reset)(StoreStatement* statement);
    std::int64_t (*rows_changed)(Database& db, StoreStatement* statement);

    bool (*in_transaction)(Database& db);
    void (*begin)(Database& db, bool savepoint, Durability durability);
    void (*commit)(Database& db, bool savepoint);
    void (*roll_back)(Database& db, bool savepoint);
    void (*take_turn)(Database& db, std::int64_t key);
    bool (*claim_station_name)(Database& db, const std::string& name);

    bool (*reconnect_if_lost)(Database& db, std::chrono::milliseconds max_wait);
    bool (*connection_lost)(Database& db);
    void (*limit_answer_wait)(Database& db, std::chrono::milliseconds limit);

    // The version of the tables in db, and the version stamped on them.
    int (*schema_version)(Database& db);
    void (*stamp_schema_version)(Database& db, int version);
    // This store's statements of each schema step.
    const char* SchemaStep::*dialect;
    // Whether db holds the station's tables.
    bool (*has_station_tables)(Database& db);
    // Whether db was made for the stations and holds none of their tables yet
    // (a shared database no station has served on).
    bool (*awaits_first_station)(Database& db);

    // The checks of the database's own pages, findings in the store's words
    // (full: every index matched to its table too); null when the store's
    // server keeps its own pages, no_check saying so.
    std::vector<std::string> (*integrity_problems)(Database& db, bool full, int limit);
    const char* no_check;
    // The tables of db, in the order they were made.
    std::vector<std::string> (*table_names)(Database& db);
    // A copy of the database at source_path into the empty file at copy_path,
    // from one snapshot; null when the store has none, no_backup saying what
    // serves instead.
    StoreCopy (*backup)(const std::string& source_path, const std::string& copy_path,
                        const BackupProgress& progress, int pages_per_step);
    const char* no_backup;
};

}  // namespace station
