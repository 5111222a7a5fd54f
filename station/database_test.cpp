#include "database.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace station {
namespace {

using testing::TempDir;

TEST(Database, UnwritablePathIsAClearError) {
    TempDir dir;
    try {
        open_database(dir.path + "/missing-folder/station.db");
        FAIL() << "opened a database in a missing folder";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("missing-folder"), std::string::npos)
            << error.what();
    }
}

TEST(Database, SettingsAreKeptAcrossAReopen) {
    TempDir dir;
    const std::string path = dir.path + "/station.db";
    {
        Database db = open_database(path);
        EXPECT_FALSE(read_setting(db, "mac_pool"));
        write_setting(db, "mac_pool", "a");
        write_setting(db, "mac_pool", "b");
    }
    Database db = open_database(path, false);
    EXPECT_EQ(read_setting(db, "mac_pool"), std::string("b"));
}

TEST(Database, ATransactionNotCommittedIsRolledBack) {
    TempDir dir;
    Database db = open_database(dir.path + "/station.db");
    {
        Transaction transaction(db);
        write_setting(db, "k", "v");
    }
    EXPECT_FALSE(read_setting(db, "k"));
    {
        Transaction transaction(db);
        write_setting(db, "k", "v");
        transaction.commit();
    }
    EXPECT_EQ(read_setting(db, "k"), std::string("v"));
}

TEST(Database, OpeningWithoutCreateNeedsAnExistingFile) {
    TempDir dir;
    EXPECT_THROW(open_database(dir.path + "/none.db", false), std::runtime_error);
}

}  // namespace
}  // namespace station
