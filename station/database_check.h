#pragma once
// Damage in the station's database: SQLite's own checks of the file, the
// refusal to work on a damaged one, and a copy taken with SQLite's online
// backup while a station may go on writing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "database.h"

namespace station {

struct IntegrityReport {
    bool ok = false;
    std::vector<std::string> problems;  // SQLite's findings in its words; empty when ok
};

// quick: PRAGMA quick_check, the structure of every page (fast, linear).
// full: PRAGMA integrity_check, which also matches every index to its table.
enum class CheckDepth { quick, full };

// Checks db, reporting at most limit problems. A check that cannot run at all
// (the file is too damaged to read) is one problem, SQLite's error.
IntegrityReport check_database(Database& db, CheckDepth depth, int limit);

// The way out for a damaged database at path: `diaghost check` and
// `diaghost backup` on it, and that what to do next is the operator's call.
std::string damaged_database_advice(const std::string& path);

// Runs the quick check on db (at path); throws std::runtime_error when it finds
// damage, quoting the first problems and giving the advice above. refused
// says what the caller will not do, e.g. "serve".
// (A PostgreSQL database is never refused here: its server keeps its pages.)
void refuse_damaged_database(Database& db, const std::string& path, const std::string& refused);

struct TableRows {
    std::string table;
    std::optional<std::int64_t> rows;  // nothing when counting failed
    std::string error;                 // why counting failed
};

struct BackupSummary {
    std::string source;
    std::string target;
    int page_size = 0;
    int pages = 0;
    std::vector<TableRows> tables;  // every table of the copy, in schema order
    IntegrityReport copy_check;     // the quick check of the copy
};

// Copies the database at source_path into target_path with SQLite's online
// backup, all from one read snapshot: a station writing meanwhile is neither
// held up nor copied half-way. Pages are copied as they are, damage included.
// Never replaces anything: refuses an existing target_path, writes
// target_path.tmp-PID, syncs it and renames it into place (removing the
// temporary file on failure). Throws std::runtime_error naming the call that
// failed.
BackupSummary backup_database(const std::string& source_path, const std::string& target_path,
                              const BackupProgress& progress = {}, int pages_per_step = 256);

// The report of `diaghost check` on path: "ok", or the problems found.
std::string integrity_report_text(const std::string& path, const IntegrityReport& report,
                                  int limit);

// What `diaghost backup` prints: what was copied where.
std::string backup_summary_text(const BackupSummary& summary);

}  // namespace station
