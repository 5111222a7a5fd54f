#include "database_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "mac_pool.h"
#include "test_support.h"

namespace station {
namespace {

using testing::damage_mac_addresses_table;
using testing::make_database_with_addresses;
using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

std::int64_t count_addresses(Database& db) {
    Statement count = prepare(db, "SELECT count(*) FROM mac_addresses");
    step(db, count);
    return column_int(count, 0);
}

// The files in a folder, but the -wal and -shm files that readers of
// station.db make.
std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        std::string name = entry.path().filename().string();
        if (name != "station.db-wal" && name != "station.db-shm")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DatabaseCheck, BothChecksTellAGoodDatabaseFromADamagedOne) {
    for (bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "good");
        TempDir dir;
        const std::string path = dir.path + "/station.db";
        make_database_with_addresses(path, 300);
        if (damaged)
            damage_mac_addresses_table(path);
        Database db = open_database_read_only(path);
        for (CheckDepth depth : {CheckDepth::quick, CheckDepth::full}) {
            IntegrityReport report = check_database(db, depth, 10);
            EXPECT_EQ(report.ok, !damaged);
            EXPECT_EQ(report.problems.empty(), !damaged);
            if (damaged) {
                // The rows lost to readers sit on pages no b-tree reaches now.
                EXPECT_NE(report.problems.back().find("is never used"), std::string::npos)
                    << report.problems.back();
                EXPECT_EQ(report.problems.front().find("*** in database"), std::string::npos)
                    << "the heading is not a problem";
            }
        }
    }
}

TEST(DatabaseCheck, TheRefusalQuotesTheProblemsAndGivesTheWayOut) {
    TempDir dir;
    const std::string path = dir.path + "/station.db";
    make_database_with_addresses(path, 300);
    {
        Database db = open_database_read_only(path);
        EXPECT_NO_THROW(refuse_damaged_database(db, path, "serve"));
    }
    damage_mac_addresses_table(path);
    Database db = open_database_read_only(path);
    try {
        refuse_damaged_database(db, path, "serve");
        FAIL() << "a damaged database was accepted";
    } catch (const std::runtime_error& error) {
        const std::string text = error.what();
        for (const std::string& part :
             {"database " + path + " is damaged; refusing to serve", std::string("quick_check"),
              std::string("is never used"), "`diaghost check --db " + path + "`",
              "`diaghost backup --db " + path + " FILE`", std::string("operator's decision")})
            EXPECT_NE(text.find(part), std::string::npos) << "no \"" << part << "\" in " << text;
    }
}

TEST(DatabaseCheck, TheAdviceQuotesAPathForTheShell) {
    EXPECT_NE(damaged_database_advice("/data/my station's.db").find("'/data/my station'\\''s.db'"),
              std::string::npos);
}

TEST(DatabaseCheck, AFileThatIsNotADatabaseIsSaidSo) {
    TempDir dir;
    const std::string path = dir.path + "/notes.txt";
    write_text_file(path, std::string(8192, 'x'));
    for (bool read_only : {true, false}) {
        try {
            Database db = read_only ? open_database_read_only(path) : open_database(path);
            ADD_FAILURE() << "opened " << path << (read_only ? " read-only" : "");
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(path + ": file is not a database"),
                      std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(read_text_file(path), std::string(8192, 'x'));
}

TEST(DatabaseCheck, ReadingOnlyNeverMakesADatabase) {
    TempDir dir;
    const std::string missing = dir.path + "/typo.db";
    try {
        open_database_read_only(missing);
        FAIL() << "opened a missing database";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(missing + ": unable to open database file"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(folder_entries(dir.path).empty());
}

TEST(DatabaseCheck, BackupCopiesOneSnapshotWhileTheStationGoesOnWriting) {
    TempDir dir;
    const std::string source = dir.path + "/station.db";
    const std::string target = dir.path + "/copy.db";
    make_database_with_addresses(source, 300);
    Database station = open_database(source);  // open all along, as a serving station's
    int steps = 0;
    std::string written_meanwhile;
    BackupSummary summary = backup_database(
        source, target,
        [&](int remaining, int total) {
            ++steps;
            EXPECT_LE(remaining, total);
            if (steps == 1) {
                // Commits while the copy is under way are neither blocked nor copied.
                for (int i = 0; i < 5; ++i) {
                    auto address = allocate_mac(station, "127.0.0.8", std::nullopt,
                                                "2026-01-02T00:00:00.000Z", "backup-test");
                    if (address)
                        written_meanwhile += mac_text(*address) + " ";
                }
            }
        },
        2);
    EXPECT_GT(steps, 1) << "the copy took one step; the writes did not fall inside it";
    EXPECT_EQ(written_meanwhile.size(), 5u * 18u) << written_meanwhile;
    EXPECT_EQ(count_addresses(station), 305);

    Database copy = open_database_read_only(target);
    EXPECT_EQ(count_addresses(copy), 300);
    EXPECT_TRUE(check_database(copy, CheckDepth::full, 10).ok);
    EXPECT_TRUE(summary.copy_check.ok);
    EXPECT_EQ(summary.pages * summary.page_size,
              static_cast<int>(std::filesystem::file_size(target)));
    const std::string text = backup_summary_text(summary);
    EXPECT_NE(text.find("copied " + source + " to " + target), std::string::npos) << text;
    EXPECT_NE(text.find("mac_addresses: 300 rows"), std::string::npos) << text;
    EXPECT_NE(text.find("quick_check of the copy: ok"), std::string::npos) << text;
    for (const std::string& name : folder_entries(dir.path))
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << "left behind: " << name;
}

TEST(DatabaseCheck, BackupNeverOverwritesAFile) {
    TempDir dir;
    const std::string source = dir.path + "/station.db";
    const std::string target = dir.path + "/precious.db";
    make_database_with_addresses(source, 3);
    write_text_file(target, "precious");
    try {
        backup_database(source, target);
        FAIL() << "overwrote " << target;
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(target + " exists; refusing to overwrite it"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(read_text_file(target), "precious");
    EXPECT_EQ(folder_entries(dir.path), (std::vector<std::string>{"precious.db", "station.db"}));
}

TEST(DatabaseCheck, BackupOfADamagedDatabaseKeepsWhatIsThereAndSaysItIsDamaged) {
    TempDir dir;
    const std::string source = dir.path + "/station.db";
    const std::string target = dir.path + "/copy.db";
    make_database_with_addresses(source, 300);
    damage_mac_addresses_table(source);
    BackupSummary summary = backup_database(source, target);
    // Page for page, but the first, whose header counts the copy's changes.
    const std::string copied = read_text_file(target);
    const std::string original = read_text_file(source);
    ASSERT_EQ(copied.size(), original.size());
    EXPECT_EQ(copied.substr(static_cast<std::size_t>(summary.page_size)),
              original.substr(static_cast<std::size_t>(summary.page_size)));
    EXPECT_FALSE(summary.copy_check.ok);
    EXPECT_NE(backup_summary_text(summary).find("quick_check of the copy: damaged"),
              std::string::npos)
        << backup_summary_text(summary);
}

TEST(DatabaseCheck, BackupFailuresNameTheCall) {
    TempDir dir;
    const std::string source = dir.path + "/station.db";
    make_database_with_addresses(source, 3);
    struct Case {
        std::string source;
        std::string target;
        std::string message;
    };
    const Case cases[] = {
        {dir.path + "/none.db", dir.path + "/copy.db", "sqlite3_open_v2 " + dir.path + "/none.db"},
        {source, dir.path + "/no/such/folder/copy.db", "open " + dir.path + "/no/such/folder"},
    };
    for (const Case& c : cases) {
        try {
            backup_database(c.source, c.target);
            ADD_FAILURE() << "copied " << c.source << " to " << c.target;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(folder_entries(dir.path), (std::vector<std::string>{"station.db"}));
}

}  // namespace
}  // namespace station
