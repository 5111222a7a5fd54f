#include "database_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace station {

namespace {

[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

// path as one shell word, so that the advice can be pasted as it is.
std::string shell_word(const std::string& path) {
    if (!path.empty() &&
        path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "/._-+:=@,") == std::string::npos)
        return path;
    std::string word = "'";
    for (char c : path)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

std::string quoted_identifier(const std::string& name) {
    std::string text = "\"";
    for (char c : name)
        text += c == '"' ? std::string("\"\"") : std::string(1, c);
    return text + "\"";
}

// The temporary copy and SQLite's files beside it, removed unless kept.
struct TemporaryCopy {
    std::string path;
    bool keep = false;
    explicit TemporaryCopy(std::string p) : path(std::move(p)) {}
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;
    ~TemporaryCopy() {
        if (keep)
            return;
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            unlink((path + suffix).c_str());
    }
};

void sync_path(const std::string& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        throw_errno("open " + path);
    int synced = fsync(fd);
    int saved = errno;
    close(fd);
    if (synced != 0) {
        errno = saved;
        throw_errno("fsync " + path);
    }
}

// Renames from to to, failing rather than replacing an existing to.
void rename_without_replacing(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return;
    if (errno == EEXIST)
        throw std::runtime_error("backup: " + to + " appeared meanwhile; refusing to overwrite it");
    if (errno != EINVAL && errno != ENOSYS)
        throw_errno("renameat2 " + from + " " + to);
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            throw std::runtime_error("backup: " + to +
                                     " appeared meanwhile; refusing to overwrite it");
        throw_errno("link " + from + " " + to);
    }
    if (unlink(from.c_str()) != 0)
        throw_errno("unlink " + from);
}

std::vector<TableRows> count_rows(Database& db) {
    std::vector<TableRows> tables;
    try {
        Statement names = prepare(db,
                                  "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                  "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
        while (step(db, names))
            tables.push_back(TableRows{column_text(names, 0), std::nullopt, {}});
    } catch (const std::runtime_error& error) {
        tables.push_back(TableRows{"sqlite_master", std::nullopt, error.what()});
        return tables;
    }
    for (TableRows& table : tables) {
        try {
            Statement count = prepare(db, "SELECT count(*) FROM " + quoted_identifier(table.table));
            if (step(db, count))
                table.rows = column_int(count, 0);
        } catch (const std::runtime_error& error) {
            table.error = error.what();
        }
    }
    return tables;
}

}  // namespace

IntegrityReport check_database(Database& db, CheckDepth depth, int limit) {
    IntegrityReport report;
    const std::string pragma = depth == CheckDepth::quick ? "quick_check" : "integrity_check";
    try {
        Statement rows = prepare(db, "PRAGMA " + pragma + "(" + std::to_string(limit) + ")");
        while (step(db, rows)) {
            // A row may hold several findings, one a line, under a heading line.
            std::string text = column_text(rows, 0);
            std::size_t start = 0;
            while (start <= text.size()) {
                std::size_t end = text.find('\n', start);
                if (end == std::string::npos)
                    end = text.size();
                std::string line = text.substr(start, end - start);
                if (!line.empty() && line != "ok" && line.rfind("*** in database ", 0) != 0)
                    report.problems.push_back(line);
                start = end + 1;
            }
        }
    } catch (const std::runtime_error& error) {
        report.problems.emplace_back(error.what());
    }
    report.ok = report.problems.empty();
    return report;
}

std::string damaged_database_advice(const std::string& path) {
    const std::string word = shell_word(path);
    return "Run `diaghost check --db " + word +
           "` for a full integrity check, and `diaghost backup --db " + word +
           " FILE` to copy what can still be read (page for page, damage included) before "
           "anything else. Whether to restore an earlier copy or repair this one is the "
           "operator's decision.";
}

void refuse_damaged_database(Database& db, const std::string& path, const std::string& refused) {
    if (db.kind == StoreKind::postgresql)
        return;  // the server keeps its own pages whole
    const std::size_t shown = 5;
    IntegrityReport report = check_database(db, CheckDepth::quick, static_cast<int>(shown) + 1);
    if (report.ok)
        return;
    std::string text = "database " + path + " is damaged; refusing to " + refused +
                       ". PRAGMA quick_check reports:";
    for (std::size_t i = 0; i < report.problems.size() && i < shown; ++i)
        text += "\n    " + report.problems[i];
    if (report.problems.size() > shown)
        text += "\n    (and more)";
    throw std::runtime_error(text + "\n  " + damaged_database_advice(path));
}

BackupSummary backup_database(const std::string& source_path, const std::string& target_path,
                              const BackupProgress& progress, int pages_per_step) {
    // SQLite would write the copy where the URI says, not into FILE.
    if (is_sqlite_uri(target_path))
        throw std::runtime_error("backup: \"" + target_path +
                                 "\" would be read as a SQLite URI; name the file by a path "
                                 "(./" +
                                 target_path + ")");
    struct stat existing {};
    if (lstat(target_path.c_str(), &existing) == 0)
        throw std::runtime_error("backup: " + target_path +
                                 " exists; refusing to overwrite it (give a new FILE)");
    if (errno != ENOENT)
        throw_errno("lstat " + target_path);

    BackupSummary summary;
    summary.source = source_path;
    summary.target = target_path;
    Database source = open_database_read_only(source_path);

    TemporaryCopy temporary(target_path + ".tmp-" + std::to_string(getpid()));
    int claim = open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (claim < 0) {
        temporary.keep = true;  // not ours
        throw_errno("open " + temporary.path);
    }
    close(claim);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(temporary.path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    Database copy(raw);
    if (rc != SQLITE_OK)
        throw std::runtime_error("sqlite3_open_v2 " + temporary.path + ": " +
                                 (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));

    // One read transaction over every step: commits made meanwhile stay out of
    // the copy instead of making the backup start over.
    exec_sql(source, "BEGIN");
    {
        Statement read =
            prepare(source, "SELECT count(*) FROM sqlite_master");  // takes the snapshot
        step(source, read);
        Statement page_size = prepare(source, "PRAGMA page_size");
        if (step(source, page_size))
            summary.page_size = static_cast<int>(column_int(page_size, 0));
    }
    sqlite3_backup* backup = sqlite3_backup_init(copy.handle, "main", source.handle, "main");
    if (!backup)
        throw std::runtime_error("sqlite3_backup_init " + source_path + " " + temporary.path +
                                 ": " + sqlite3_errmsg(copy.handle));
    int busy_waits = 0;
    try {
        do {
            rc = sqlite3_backup_step(backup, pages_per_step);
            if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
                sqlite3_sleep(10);
                ++busy_waits;
            } else if ((rc == SQLITE_OK || rc == SQLITE_DONE) && progress) {
                progress(sqlite3_backup_remaining(backup), sqlite3_backup_pagecount(backup));
            }
        } while ((rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED) &&
                 busy_waits < 1000);
    } catch (...) {
        sqlite3_backup_finish(backup);
        throw;
    }
    summary.pages = sqlite3_backup_pagecount(backup);
    int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        throw std::runtime_error("sqlite3_backup_step " + source_path + " " + temporary.path +
                                 ": " + sqlite3_errstr(rc) + " (" + sqlite3_errmsg(copy.handle) +
                                 ")");
    if (finished != SQLITE_OK)
        throw std::runtime_error("sqlite3_backup_finish " + temporary.path + ": " +
                                 sqlite3_errmsg(copy.handle));
    exec_sql(source, "COMMIT");

    summary.tables = count_rows(copy);
    summary.copy_check = check_database(copy, CheckDepth::quick, 5);
    copy = Database();
    sync_path(temporary.path, 0);
    rename_without_replacing(temporary.path, target_path);
    temporary.keep = true;
    std::string folder = std::filesystem::path(target_path).parent_path().string();
    sync_path(folder.empty() ? "." : folder, O_DIRECTORY);
    return summary;
}

std::string integrity_report_text(const std::string& path, const IntegrityReport& report,
                                  int limit) {
    if (report.ok)
        return "integrity_check " + path + ": ok\n";
    std::string text = "integrity_check " + path + ": damaged, " +
                       std::to_string(report.problems.size()) + " problem" +
                       (report.problems.size() == 1 ? "" : "s") +
                       (static_cast<int>(report.problems.size()) >= limit
                            ? " (SQLite stops at " + std::to_string(limit) + ")"
                            : std::string()) +
                       ":\n";
    for (const std::string& problem : report.problems)
        text += "  " + problem + "\n";
    return text + "Copy what can still be read with `diaghost backup --db " + shell_word(path) +
           " FILE` before anything else. Whether to restore an earlier copy or repair this one "
           "is the operator's decision.\n";
}

std::string backup_summary_text(const BackupSummary& summary) {
    std::string text = "copied " + summary.source + " to " + summary.target + ": " +
                       std::to_string(summary.pages) + " pages of " +
                       std::to_string(summary.page_size) + " bytes (" +
                       std::to_string(static_cast<long long>(summary.pages) * summary.page_size) +
                       " bytes), as one snapshot\n";
    for (const TableRows& table : summary.tables) {
        if (table.rows)
            text += "  " + table.table + ": " + std::to_string(*table.rows) +
                    (*table.rows == 1 ? " row\n" : " rows\n");
        else
            text += "  " + table.table + ": unreadable (" + table.error + ")\n";
    }
    if (summary.copy_check.ok)
        return text + "quick_check of the copy: ok\n";
    return text + "quick_check of the copy: damaged, as the source is (" +
           summary.copy_check.problems.front() + "); `diaghost check --db " +
           shell_word(summary.target) + "` lists every problem\n";
}

}  // namespace station
