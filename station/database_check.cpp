/*
 * Checks a database for damage, copies it to a new file and words the results for the operator.
 * backup_database has the store copy into a temporary file beside the target, counts the rows and
 * checks the copy, closes it, syncs it, and only then gives it the target's name. An existing
 * target is not replaced, and a failure before the rename removes the temporary file. Damage found
 * in the copy does not stop the backup; it is reported in the summary.
 */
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

// Reads errno itself, so nothing that may change errno should run between the failed call and this
// one.
[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

// path as one shell word, so that the advice can be pasted as it is.
std::string shell_word(const std::string& path) {
    // Characters outside this list, such as blanks, "$" or "~", lead to quoting; so does an empty
    // path, which would otherwise vanish from the command.
    if (!path.empty() &&
        path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "/._-+:=@,") == std::string::npos)
        return path;
    // Nothing can be escaped inside single quotes, so each quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    std::string word = "'";
    for (char c : path)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// SQL doubles a quote inside a quoted name: a"b becomes "a""b". Table names cannot be bound as
// parameters, so count_rows needs this to put them in its text.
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
        // The empty suffix stands for the copy itself. Results are ignored, since some of these
        // files may not exist.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            unlink((path + suffix).c_str());
    }
};

void sync_path(const std::string& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0)
        throw_errno("open " + path);
    int synced = fsync(fd);
    // close may change errno, so fsync's value is saved and put back for the message.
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
    // EINVAL and ENOSYS mean that the flag or the call is not supported, and lead to the fallback
    // below. Other errors are real failures.
    if (errno != EINVAL && errno != ENOSYS)
        throw_errno("renameat2 " + from + " " + to);
    // A file system without RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST)
            throw std::runtime_error("backup: " + to +
                                     " appeared meanwhile; refusing to overwrite it");
        throw_errno("link " + from + " " + to);
    }
    // After link both names refer to the same file, so the temporary one has to go. If that fails,
    // the target already exists although an error is thrown.
    if (unlink(from.c_str()) != 0)
        throw_errno("unlink " + from);
}

std::vector<TableRows> count_rows(Database& db) {
    std::vector<TableRows> tables;
    try {
        for (const std::string& name : db.store->table_names(db))
            tables.push_back(TableRows{name, std::nullopt, {}});
    } catch (const std::runtime_error& error) {
        // When even the list of tables cannot be read, one entry carries the error, so the summary
        // shows it instead of an empty list.
        tables.push_back(TableRows{"sqlite_master", std::nullopt, error.what()});
        return tables;
    }
    for (TableRows& table : tables) {
        // Caught per table, so one unreadable table does not hide the counts of the others.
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
    if (!db.store->integrity_problems) {
        // The store's reason for having no check is filed as a problem, so the caller has
        // something to show.
        report.problems.emplace_back(db.store->no_check);
        return report;
    }
    try {
        report.problems = db.store->integrity_problems(db, depth == CheckDepth::full, limit);
    } catch (const std::runtime_error& error) {
        // A check that fails to run counts as a problem, which makes ok false below. A report from
        // this function that is not ok thus has at least one problem, and backup_summary_text
        // relies on that when it takes the first.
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
    if (!db.store->integrity_problems)
        return;  // the server keeps its own pages whole
    const std::size_t shown = 5;
    // Asks for one more than is shown, to learn whether there are others: with six problems found,
    // five are listed and "(and more)" follows.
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
    // lstat does not follow links, so even a symbolic link that points nowhere counts as existing.
    // Only ENOENT lets the backup go on.
    if (lstat(target_path.c_str(), &existing) == 0)
        throw std::runtime_error("backup: " + target_path +
                                 " exists; refusing to overwrite it (give a new FILE)");
    if (errno != ENOENT)
        throw_errno("lstat " + target_path);

    BackupSummary summary;
    summary.source = source_path;
    summary.target = target_path;
    const StoreOps& store = store_for(source_path);
    if (!store.backup)
        throw std::runtime_error(std::string("backup: ") + store.no_backup);

    // Made from the target's path, so it lies in the same folder and can be renamed without
    // crossing file systems. For target a.db and process 4711 it is a.db.tmp-4711.
    TemporaryCopy temporary(target_path + ".tmp-" + std::to_string(getpid()));
    // O_EXCL makes this fail if the name is taken, so the copy does not write into a file that was
    // already there.
    int claim = open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (claim < 0) {
        temporary.keep = true;  // not ours
        throw_errno("open " + temporary.path);
    }
    close(claim);
    // Declared after temporary and so destroyed before it: on an exception the copy's connection
    // closes first, then its files are removed.
    StoreCopy made = store.backup(source_path, temporary.path, progress, pages_per_step);
    Database& copy = made.copy;
    summary.page_size = made.page_size;
    summary.pages = made.pages;
    summary.tables = count_rows(copy);
    summary.copy_check = check_database(copy, CheckDepth::quick, 5);
    // Closes the copy's connection, which must be done before the file is synced and renamed.
    copy = Database();
    // The data must reach the disk before the name does; otherwise a power cut could leave the
    // target's name on an incomplete file.
    sync_path(temporary.path, 0);
    rename_without_replacing(temporary.path, target_path);
    temporary.keep = true;
    std::string folder = std::filesystem::path(target_path).parent_path().string();
    // The new name is an entry in the folder, which needs its own fsync. A target without a slash,
    // such as a.db, has an empty parent path, so "." is used.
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
    // Widened before multiplying, as int would overflow on large files: 600000 pages of 4096 bytes
    // are 2457600000 bytes, above the 2147483647 a 32-bit int holds.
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
