// Requests taken together: one commit for the batch, a refused request undoing
// only itself, a failed commit undoing them all. On a real database on disk.

#include "request_batch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_store.h"
#include "test_support.h"

namespace station {
namespace {

using testing::TempDir;

struct BatchFixture : ::testing::Test {
    TempDir dir;
    std::string path = testing::test_store(dir.path, "station");
    Database db = open_database(path);
    std::vector<std::string> happened;

    // Takes one "request" writing key in its own savepoint, as the station
    // does; refused ones throw before their savepoint is released.
    bool take(RequestBatch& batch, const std::string& key, bool refused = false) {
        try {
            batch.begin();
            Transaction savepoint(db);
            write_setting(db, key, "taken");
            if (refused)
                throw std::runtime_error("refused");
            savepoint.commit();
        } catch (const std::runtime_error&) {
            return false;
        }
        batch.add([this, key] { happened.push_back("released " + key); },
                  [this, key] { happened.push_back("undone " + key); });
        return true;
    }

    // What another connection reads: only what was committed.
    std::optional<std::string> committed(const std::string& key) {
        Database reader = open_database(path, false);
        return read_setting(reader, key);
    }
};

TEST_F(BatchFixture, RequestsTakenTogetherAreReleasedInOrderAfterOneCommit) {
    RequestBatch batch(db, Durability::disk);
    const std::uint64_t commits = db.commits;
    for (const char* key : {"a", "b", "c"})
        ASSERT_TRUE(take(batch, key));
    EXPECT_TRUE(batch.open());
    EXPECT_FALSE(committed("a")) << "a request's rows were visible before the batch's commit";
    EXPECT_TRUE(happened.empty()) << "a step ran before the commit";
    ASSERT_NO_THROW(batch.commit());
    EXPECT_EQ(db.commits, commits + 1);
    EXPECT_TRUE(happened.empty()) << "commit ran a step";
    batch.release();
    EXPECT_EQ(happened, (std::vector<std::string>{"released a", "released b", "released c"}));
    EXPECT_TRUE(batch.empty());
    for (const char* key : {"a", "b", "c"})
        EXPECT_EQ(committed(key), std::string("taken")) << key;
}

TEST_F(BatchFixture, ARefusedRequestUndoesOnlyItselfWhereverItComes) {
    // The first request of a batch included: on PostgreSQL its savepoint is
    // left out, and its refusal takes the transaction that held only it.
    const std::vector<std::string> keys = {"a", "b", "c"};
    for (std::size_t refused = 0; refused < keys.size(); ++refused) {
        SCOPED_TRACE("request " + std::to_string(refused) + " refused");
        happened.clear();
        std::vector<std::string> these;
        for (const std::string& key : keys)
            these.push_back(key + std::to_string(refused));
        RequestBatch batch(db, Durability::system);
        for (std::size_t i = 0; i < these.size(); ++i) {
            bool taken = take(batch, these[i], i == refused);
            EXPECT_EQ(taken, i != refused);
            // As the station does: a batch that lost its transaction is undone.
            if (!taken && !batch.open())
                batch.undo();
        }
        ASSERT_NO_THROW(batch.commit());
        batch.release();
        std::vector<std::string> released;
        for (std::size_t i = 0; i < these.size(); ++i) {
            if (i != refused)
                released.push_back("released " + these[i]);
            EXPECT_EQ(committed(these[i]),
                      i == refused ? std::nullopt : std::optional<std::string>("taken"))
                << these[i];
        }
        EXPECT_EQ(happened, released);
    }
}

TEST_F(BatchFixture, ACommitThatFailsUndoesEveryRequestNewestFirst) {
    // A deferred foreign key is checked at COMMIT only: the statements succeed
    // and the commit fails.
    exec_sql(db,
             "CREATE TABLE commit_refusal (run_id INTEGER REFERENCES runs (id) "
             "DEFERRABLE INITIALLY DEFERRED)");
    RequestBatch batch(db, Durability::disk);
    ASSERT_TRUE(take(batch, "a"));
    ASSERT_TRUE(take(batch, "b"));
    exec_sql(db, "INSERT INTO commit_refusal VALUES (-1)");
    std::optional<std::string> error;
    try {
        batch.commit();
    } catch (const std::runtime_error& failed) {
        error = failed.what();
    }
    ASSERT_TRUE(error) << "the commit did not fail";
    std::string said = *error;
    for (char& c : said)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(said.find("foreign key"), std::string::npos) << *error;
    EXPECT_FALSE(batch.open());
    batch.undo();
    EXPECT_EQ(happened, (std::vector<std::string>{"undone b", "undone a"}));
    EXPECT_FALSE(committed("a"));
    EXPECT_FALSE(committed("b"));
    // The next batch begins afresh.
    RequestBatch next(db, Durability::disk);
    ASSERT_TRUE(take(next, "c"));
    ASSERT_NO_THROW(next.commit());
    EXPECT_EQ(committed("c"), std::string("taken"));
}

TEST_F(BatchFixture, ATransactionSqliteRolledBackLeavesTheBatchToBeUndone) {
    RequestBatch batch(db, Durability::disk);
    ASSERT_TRUE(take(batch, "a"));
    // What SQLite does itself after some errors (a full disk, an I/O error).
    exec_sql(db, "ROLLBACK");
    EXPECT_FALSE(batch.open());
    EXPECT_THROW(batch.begin(), std::logic_error)
        << "a new transaction began under requests that were rolled back";
    EXPECT_THROW(batch.commit(), std::runtime_error)
        << "a lost transaction was taken for committed";
    batch.undo();
    EXPECT_EQ(happened, (std::vector<std::string>{"undone a"}));
    EXPECT_FALSE(committed("a"));
}

TEST_F(BatchFixture, ABatchIsNeverASavepointOfAnotherTransaction) {
    Transaction outer(db);
    RequestBatch batch(db, Durability::disk);
    EXPECT_THROW(batch.begin(), std::logic_error);
}

}  // namespace
}  // namespace station
