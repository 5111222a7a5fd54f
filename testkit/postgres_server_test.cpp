// The test kit's private PostgreSQL server, against the real server programs:
// rows committed through libpq, restarts, two servers at once, no TCP, and
// nothing left behind.

#include "postgres_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_names.h"

namespace {

using testkit::PostgresServer;
using testkit::PostgresStop;

// GTEST_SKIP returns from the function it stands in, so this must be a macro expanded in the test
// body; inside a helper function it would leave only the helper and the test would run on.
#define SKIP_UNLESS_POSTGRES_RUNS()                                        \
    do {                                                                   \
        const std::string reason = testkit::postgres_unavailable_reason(); \
        if (!reason.empty())                                               \
            GTEST_SKIP() << reason;                                        \
    } while (false)

// A libpq connection that says what failed.
class Connection {
  public:
    // The deleter also runs after a failed connect: libpq still hands back a PGconn then, which
    // holds the error text and has to be freed. The failure is non-fatal, so the test goes on and
    // its later queries fail too.
    explicit Connection(const std::string& uri) : connection_(PQconnectdb(uri.c_str()), &PQfinish) {
        if (PQstatus(connection_.get()) != CONNECTION_OK)
            ADD_FAILURE() << "connecting to " << uri << ": " << PQerrorMessage(connection_.get());
    }

    // Runs sql; the rows of its result, each row's fields joined by '|'.
    // Adds a failure naming sql when it fails.
    std::vector<std::string> query(const std::string& sql) {
        // Owned before its status is read, so the early return frees it too. libpq reports a null
        // result as a fatal error, which takes the failure branch below.
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), sql.c_str()),
                                                             &PQclear);
        const ExecStatusType status = PQresultStatus(result.get());
        // PGRES_COMMAND_OK is the success of a statement without a result set, such as INSERT;
        // PGRES_TUPLES_OK that of SELECT or SHOW, even with no rows.
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            ADD_FAILURE() << sql << ": " << PQerrorMessage(connection_.get());
            return {};
        }
        std::vector<std::string> rows;
        for (int row = 0; row < PQntuples(result.get()); ++row) {
            std::string text;
            // PQgetvalue gives an empty string for NULL, so the two look alike here. The fields 1
            // and first become "1|first".
            for (int field = 0; field < PQnfields(result.get()); ++field)
                text += (field > 0 ? "|" : "") + std::string(PQgetvalue(result.get(), row, field));
            rows.push_back(text);
        }
        return rows;
    }

    // The one value of a one-row, one-column query.
    std::string value(const std::string& sql) {
        const std::vector<std::string> rows = query(sql);
        // With any other number of rows the text tells the count, as in "(0 rows)", so a failed
        // comparison shows it. A failed query also ends here with 0 rows.
        return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
    }

  private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
};

// The rows create_and_commit_rows leaves, in id order and in the format of Connection::query;
// change the two together.
const std::vector<std::string> kCommitted = {"1|first", "2|second", "3|third"};

// The table is committed on its own before BEGIN; the three rows become visible together at
// COMMIT, and the connection is left outside any transaction.
void create_and_commit_rows(Connection& db) {
    db.query("CREATE TABLE records (id integer PRIMARY KEY, name text NOT NULL)");
    db.query("BEGIN");
    db.query("INSERT INTO records VALUES (1, 'first'), (2, 'second')");
    db.query("INSERT INTO records VALUES (3, 'third')");
    db.query("COMMIT");
}

TEST(PostgresServerTest, CommittedRowsReadBackOverItsSocket) {
    SKIP_UNLESS_POSTGRES_RUNS();
    PostgresServer server;
    Connection db(server.uri());
    create_and_commit_rows(db);
    EXPECT_EQ(db.query("SELECT id, name FROM records ORDER BY id"), kCommitted);
    EXPECT_EQ(db.value("SELECT current_database()"), "test");
    EXPECT_EQ(db.value("SHOW fsync"), "on");
    EXPECT_EQ(db.value("SHOW unix_socket_directories"), server.folder());
    // PostgreSQL puts the port number in the name of its socket file even when it opens no TCP
    // port.
    EXPECT_TRUE(std::filesystem::exists(server.folder() + "/.s.PGSQL.5432"));
}

// The server's listening sockets (of its postmaster) seen in /proc/net/tcp and
// tcp6: the inodes of its socket descriptors found there.
std::set<std::string> tcp_sockets_of(pid_t pid) {
    std::set<std::string> inodes;
    const std::string prefix = "socket:[";
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        // A descriptor may close between the listing and this call; the error code lets such an
        // entry be skipped instead of throwing.
        std::error_code error;
        // The link of a socket reads like "socket:[12345]": 14 characters, less 8 for the prefix
        // and 1 for the bracket, leave the 5 of the inode 12345.
        const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(prefix, 0) == 0)
            inodes.insert(target.substr(prefix.size(), target.size() - prefix.size() - 1));
    }
    std::set<std::string> tcp;
    // A table that cannot be opened, such as tcp6 without IPv6, yields no lines and adds nothing.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string field;
            // The inode is the tenth field of a row, so ten reads leave it in field. The state
            // column is not looked at: a TCP socket in any state counts.
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            if (inodes.count(field) > 0)
                tcp.insert(field);
        }
    }
    return tcp;
}

TEST(PostgresServerTest, ListensOnNoTcpPort) {
    SKIP_UNLESS_POSTGRES_RUNS();
    PostgresServer server;
    Connection db(server.uri());
    EXPECT_EQ(db.value("SHOW listen_addresses"), "");
    // client_addr is NULL for sessions over a Unix socket and for background processes, so 0 means
    // that no session, this one included, came over TCP.
    EXPECT_EQ(db.value("SELECT count(*) FROM pg_stat_activity WHERE client_addr IS NOT NULL"), "0");
    EXPECT_EQ(tcp_sockets_of(server.pid()), std::set<std::string>{})
        << "the postmaster holds TCP sockets";
}

struct RestartCase {
    const char* name;
    PostgresStop how;
};

class PostgresRestartTest : public ::testing::TestWithParam<RestartCase> {};

// Committed rows survive; a transaction still open when the server stops
// leaves nothing.
TEST_P(PostgresRestartTest, KeepsCommittedRowsOnly) {
    SKIP_UNLESS_POSTGRES_RUNS();
    PostgresServer server;
    const pid_t first_pid = server.pid();
    {
        Connection db(server.uri());
        create_and_commit_rows(db);
        // A second session, so that its uncommitted row is in a transaction apart from the
        // committed ones. Both connections live until the closing brace, so the server is
        // restarted with clients still connected.
        Connection open_transaction(server.uri());
        open_transaction.query("BEGIN");
        open_transaction.query("INSERT INTO records VALUES (4, 'never committed')");
        server.restart(GetParam().how);
    }
    EXPECT_TRUE(server.running());
    EXPECT_NE(server.pid(), first_pid);
    // Signal 0 only checks that the pid exists. An ended but unreaped process would still be
    // found, so this also needs the old postmaster to have been waited for.
    EXPECT_EQ(kill(first_pid, 0), -1) << "the first postmaster, pid " << first_pid;
    // The earlier sessions ended with the old postmaster, so the check needs a new connection.
    Connection db(server.uri());
    EXPECT_EQ(db.query("SELECT id, name FROM records ORDER BY id"), kCommitted);
    // Reuses id 4 of the uncommitted row: had that row survived, the primary key would refuse this
    // one. Three committed rows and this one make 4.
    db.query("INSERT INTO records VALUES (4, 'after the restart')");
    EXPECT_EQ(db.value("SELECT count(*) FROM records"), "4");
}

// PostgreSQL's fast shutdown rolls open transactions back and writes a checkpoint; an immediate
// one does neither, and the next start recovers from the write-ahead log.
INSTANTIATE_TEST_SUITE_P(Stops, PostgresRestartTest,
                         ::testing::Values(RestartCase{"fast", PostgresStop::fast},
                                           RestartCase{"immediate", PostgresStop::immediate}),
                         [](const auto& info) { return testkit::readable_name(info.param.name); });

TEST(PostgresServerTest, TwoServersAreIndependent) {
    SKIP_UNLESS_POSTGRES_RUNS();
    PostgresServer first;
    PostgresServer second("other");
    EXPECT_NE(first.folder(), second.folder());
    EXPECT_NE(first.pid(), second.pid());
    Connection first_db(first.uri());
    Connection second_db(second.uri());
    // The same table name on both sides with different rows: a query that reached the wrong server
    // would show the other's text.
    first_db.query("CREATE TABLE records (name text)");
    second_db.query("CREATE TABLE records (name text)");
    first_db.query("INSERT INTO records VALUES ('in the first')");
    second_db.query("INSERT INTO records VALUES ('in the second')");
    EXPECT_EQ(first_db.query("SELECT name FROM records"), std::vector<std::string>{"in the first"});
    EXPECT_EQ(second_db.query("SELECT name FROM records"),
              std::vector<std::string>{"in the second"});
    EXPECT_EQ(second_db.value("SELECT current_database()"), "other");

    first.stop();
    EXPECT_FALSE(first.running());
    EXPECT_EQ(second_db.query("SELECT name FROM records"),
              std::vector<std::string>{"in the second"})
        << "the second server after the first stopped";
}

TEST(PostgresServerTest, LeavesNoFolderNorProcess) {
    SKIP_UNLESS_POSTGRES_RUNS();
    // Copied out of the block because both are checked after the server is destroyed. Inside it,
    // db is declared after server and so disconnects first.
    std::string folder;
    pid_t pid = -1;
    {
        PostgresServer server;
        folder = server.folder();
        pid = server.pid();
        Connection db(server.uri());
        db.query("CREATE TABLE records (name text)");
        // Shows that the pid was live, without which its absence below would prove nothing.
        ASSERT_EQ(kill(pid, 0), 0) << "the postmaster while its handle is there";
    }
    if (std::getenv("FT_KEEP_SYSTEMTEST") == nullptr) {  // which keeps test folders
        EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    }
    // Cleared so that ESRCH can only come from this kill. ESRCH means no such process, whereas
    // EPERM would mean one that exists but may not be signalled.
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH) << "pid " << pid;
}

TEST(PostgresServerTest, ServerThatCannotStartSaysWhyFromItsLog) {
    SKIP_UNLESS_POSTGRES_RUNS();
    // Stays empty when the constructor does not throw, and then both searches below fail.
    std::string message;
    try {
        PostgresServer server("test", {"shared_buffers = nonsense"});
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_NE(message.find("before accepting connections"), std::string::npos) << message;
    EXPECT_NE(message.find("shared_buffers"), std::string::npos) << message;
}

TEST(PostgresServerTest, RefusesADatabaseNameItWouldHaveToQuote) {
    SKIP_UNLESS_POSTGRES_RUNS();
    // std::invalid_argument is a logic_error, so this refusal is distinct from the
    // std::runtime_error of a server that fails to start.
    EXPECT_THROW(PostgresServer("x; DROP"), std::invalid_argument);
}

}  // namespace
