// scripts/factory-database.sh against a PostgreSQL server of each test's own:
// the role, the database and the pool made once and then left alone, a
// password set without showing it, bad names refused before anything is made,
// and the station reaching the database as the new role.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "posix/process.h"
#include "postgres_server.h"
#include "reachable_copies.h"
#include "temp_folder.h"
#include "testkit_programs.h"
#include "text_file.h"

namespace {

using os::ProcessOutput;
using os::run_process;

const std::string kScript = FACTORY_DATABASE_SCRIPT;
// Sixteen addresses, 00 to 0f in the last octet, given in lower case; kPoolShown is the same range
// as it is printed back, in upper case.
const std::string kPool = "02:00:00:00:c0:00-02:00:00:00:c0:0f";
const std::string kPoolShown = "pool 02:00:00:00:C0:00-02:00:00:00:C0:0F: 16 addresses";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// text with every occurrence of secret written <password>, for failure messages.
std::string hidden(std::string text, const std::string& secret) {
    // The search resumes at the replacement itself, so secret must be neither empty nor a part of
    // "<password>": either would be found again without end.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at))
        text.replace(at, secret.size(), "<password>");
    return text;
}

// What follows the first `  DIAGHOST_DB='` after marker in the script's output,
// up to the closing quote; empty when there is none.
std::string printed_uri(const std::string& out, const std::string& marker) {
    // The opening quote belongs to the pattern, so what follows it starts with the URI itself.
    const std::string start = "  DIAGHOST_DB='";
    std::size_t at = out.find(marker);
    // A marker that is not found stays npos, so the one test below covers both a missing marker
    // and a missing line after it.
    at = at == std::string::npos ? at : out.find(start, at);
    if (at == std::string::npos)
        return "";
    at += start.size();
    // Without a closing quote find gives npos, and the count then reaches to the end of the text.
    return out.substr(at, out.find('\'', at) - at);
}

// Gives each test a server and a folder of its own. A test runs the script through run_script,
// looks at what it left as the superuser through query, and uses it as a station would through
// diaghost_pool.
struct FactoryDatabase : ::testing::Test {
    std::unique_ptr<testkit::PostgresServer> server;
    testkit::TempFolder folder{"ft-factory-database"};

    void SetUp() override {
        // A skip or a failed ASSERT in SetUp keeps the test's body from running, so the helpers
        // can use server without testing it for null.
        if (geteuid() != 0)
            GTEST_SKIP() << "not root: the script runs psql as the postgres user (runuser)";
        const std::string reason = testkit::postgres_unavailable_reason();
        if (!reason.empty())
            GTEST_SKIP() << "no PostgreSQL server here: " << reason;
        // A machine without PostgreSQL skips the tests, but a diaghost that was not built fails
        // them, so that it does not go unnoticed.
        ASSERT_NE(std::string(programs::diaghost), "") << "diaghost is not built";
        server = std::make_unique<testkit::PostgresServer>();
    }

    // The script on the test's server (its socket folder), with the built diaghost.
    ProcessOutput run_script(const std::vector<std::string>& args,
                             const std::string& diaghost = programs::diaghost) {
        std::vector<std::string> argv = {"bash",   kScript, "--host",     server->folder(),
                                         "--port", "5432",  "--diaghost", diaghost};
        // The test's own arguments come last, so a test can give --host, --port or --diaghost a
        // second time, as the bad-input cases do.
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv);
    }

    // The first column of the first row of sql on database, as the server's
    // superuser; empty when there is no row.
    std::string query(const std::string& database, const std::string& sql) {
        // libpq wants PQfinish even for a connection that failed, and its error text is read from
        // that same object; the deleter covers every return.
        std::unique_ptr<PGconn, decltype(&PQfinish)> connection(
            PQconnectdb(server->uri(database).c_str()), &PQfinish);
        if (PQstatus(connection.get()) != CONNECTION_OK) {
            // The ASSERT macros return without a value, which a function returning a string cannot
            // do, so the failure is recorded here and an empty text returned.
            ADD_FAILURE() << "connecting to " << server->uri(database) << ": "
                          << PQerrorMessage(connection.get());
            return "";
        }
        std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection.get(), sql.c_str()),
                                                             &PQclear);
        // This is the status of a statement that returns rows: one that returns none, such as
        // CREATE, would be reported as a failure here.
        if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
            ADD_FAILURE() << sql << ": " << PQerrorMessage(connection.get());
            return "";
        }
        // The value points into result, so it is copied into the returned string before result is
        // cleared. An SQL null comes back as an empty text too, the same as no row.
        return PQntuples(result.get()) > 0 ? PQgetvalue(result.get(), 0, 0) : "";
    }

    // diaghost pool on uri, with PGPASSFILE set to pgpass when given.
    ProcessOutput diaghost_pool(const std::string& uri, const std::string& pgpass = "") {
        std::vector<std::string> argv = {programs::diaghost, "pool", "--db", uri};
        // env sets the variable for this one child, so the test's own environment and its later
        // runs are not affected.
        if (!pgpass.empty())
            argv.insert(argv.begin(), {"env", "PGPASSFILE=" + pgpass});
        return run_process(argv);
    }
};

// The steps build on one another and their order matters: make the role and database, repeat, add
// the pool, repeat that three ways, connect as a station, then ask for a different range.
TEST_F(FactoryDatabase, MakesTheRoleTheDatabaseAndThePoolOnceThenChangesNothing) {
    ProcessOutput first = run_script({});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    for (const char* said :
         {"role diaghost: created", "database factory: created, owned by diaghost",
          "tables: none yet", "factory-database: done"})
        EXPECT_TRUE(has(first.out, said)) << "missing \"" << said << "\" in:\n" << first.out;
    // PostgreSQL writes booleans as t and f in its text output.
    EXPECT_EQ(query("postgres", "SELECT rolcanlogin FROM pg_roles WHERE rolname = 'diaghost'"),
              "t");
    EXPECT_EQ(query("postgres", "SELECT rolsuper FROM pg_roles WHERE rolname = 'diaghost'"), "f");
    EXPECT_EQ(query("postgres",
                    "SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = 'factory'"),
              "diaghost");

    ProcessOutput again = run_script({});
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_TRUE(has(again.out, "role diaghost: exists, unchanged")) << again.out;
    EXPECT_TRUE(has(again.out, "factory-database: nothing changed")) << again.out;

    // The role and the database exist by now, so the pool is the one change; that is enough for
    // "done" instead of "nothing changed".
    ProcessOutput pooled = run_script({"--mac-pool", kPool});
    ASSERT_EQ(pooled.status, 0) << pooled.out << pooled.err;
    EXPECT_TRUE(has(pooled.out, "MAC pool 02:00:00:00:C0:00-02:00:00:00:C0:0F set")) << pooled.out;
    EXPECT_TRUE(has(pooled.out, kPoolShown)) << pooled.out;
    EXPECT_TRUE(has(pooled.out, "factory-database: done")) << pooled.out;
    // Made as the role: the stations own their tables.
    EXPECT_NE(query("factory", "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"), "0");
    // Tells something only together with the check above: in a database without tables this count
    // would be 0 as well.
    EXPECT_EQ(query("factory",
                    "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tableowner <> "
                    "'diaghost'"),
              "0");

    // The same range with its addresses written with dashes is the same pool.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--mac-pool", kPool},
          std::vector<std::string>{"--mac-pool", "02-00-00-00-C0-00-02-00-00-00-c0-0f"},
          std::vector<std::string>{}}) {
        // The last of the three runs names no pool at all and must still report the one that is
        // kept.
        ProcessOutput same = run_script(args);
        ASSERT_EQ(same.status, 0) << (args.empty() ? "" : args[1]) << ": " << same.out << same.err;
        EXPECT_TRUE(has(same.out, "MAC pool 02:00:00:00:C0:00-02:00:00:00:C0:0F, unchanged"))
            << same.out;
        EXPECT_TRUE(has(same.out, "factory-database: nothing changed")) << same.out;
    }

    // The station, as the new role, with the URI printed for this host.
    const std::string uri = printed_uri(pooled.out, "On this host");
    // The host part is empty and the socket folder goes into the host parameter: libpq takes a
    // host that starts with a slash as the folder of a Unix socket.
    EXPECT_EQ(uri, "postgresql:///factory?host=" + server->folder() + "&port=5432&user=diaghost")
        << pooled.out;
    // The form of a .pgpass line, host:port:database:user:password, with PASSWORD standing where
    // the real one goes.
    EXPECT_TRUE(has(pooled.out, "  " + server->folder() + ":5432:factory:diaghost:PASSWORD\n"))
        << pooled.out;
    EXPECT_TRUE(has(pooled.out, ":5432/factory?user=diaghost'")) << pooled.out;
    ProcessOutput shown = diaghost_pool(uri);
    ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
    // rfind with position 0 can match only at the very start, so this tests that the output begins
    // with the pool.
    EXPECT_EQ(shown.out.rfind(kPoolShown, 0), 0u) << shown.out;

    // This range is well formed and clashes only with what the database holds, hence status 1 and
    // not the 2 that malformed options give in RefusesBadInputBeforeAnythingIsMade.
    ProcessOutput other = run_script({"--mac-pool", "02:00:00:00:d0:00-02:00:00:00:d0:0f"});
    EXPECT_EQ(other.status, 1) << other.out << other.err;
    EXPECT_TRUE(has(other.err, "--mac-pool 02:00:00:00:D0:00-02:00:00:00:D0:0F")) << other.err;
    EXPECT_TRUE(has(other.err, "already holds the MAC pool 02:00:00:00:C0:00-02:00:00:00:C0:0F"))
        << other.err;
    EXPECT_EQ(diaghost_pool(uri).out, shown.out) << "the refused range changed the pool";
}

// Follows the password from its file into the server's catalogue and on to a login that needs it.
// Failure messages that print the script's output pass through hidden, so that a failing test does
// not show the password either. The role and database names differ from the defaults, which shows
// that both options are heeded.
TEST_F(FactoryDatabase, SetsThePasswordFromItsFileWithoutShowingIt) {
    // Quotes, a backslash, a colon, a dollar: each is special somewhere.
    const std::string password = "F4ctory'pw\\x:y$1;\"z";
    const std::string password_file = folder.path + "/role-password";
    // The newline ends the line and is not part of the password: the login further down succeeds
    // with the password alone.
    testkit::write_text_file(password_file, password + "\n");
    ASSERT_EQ(chmod(password_file.c_str(), 0600), 0);

    const std::vector<std::string> args = {
        "--role",          "line_7",      "--database", "plant_a",
        "--password-file", password_file, "--mac-pool", kPool};
    ProcessOutput made = run_script(args);
    ASSERT_EQ(made.status, 0) << hidden(made.out + made.err, password);
    EXPECT_TRUE(has(made.out, "role line_7: password set from " + password_file))
        << hidden(made.out, password);
    // pg_authid holds the stored password and is readable by superusers only, which query connects
    // as; pg_roles shows asterisks in its place.
    EXPECT_EQ(query("postgres",
                    "SELECT rolpassword IS NOT NULL FROM pg_authid WHERE rolname = "
                    "'line_7'"),
              "t");
    // Fourteen characters are the method's name, thirteen long, and the dollar sign after it, so
    // no part of the hash itself is fetched.
    EXPECT_EQ(
        query("postgres", "SELECT left(rolpassword, 14) FROM pg_authid WHERE rolname = 'line_7'"),
        "SCRAM-SHA-256$")
        << "stored other than hashed";
    EXPECT_FALSE(has(made.out + made.err, password))
        << "the password shows in the script's output:\n"
        << hidden(made.out + made.err, password);
    EXPECT_FALSE(has(server->log_tail(10000), password)) << "the password is in the server's log";

    // The stations' role must now give its password (the superuser still trusted).
    testkit::write_text_file(server->folder() + "/data/pg_hba.conf",
                             "local all postgres trust\nlocal all all scram-sha-256\n");
    // The server reads pg_hba.conf again only when told to. The first line that matches a
    // connection decides, so postgres stays trusted and every other role has to give its password.
    ASSERT_EQ(query("postgres", "SELECT pg_reload_conf()"), "t");
    // In a .pgpass line a colon ends a field and a backslash escapes the next character, so each
    // of them in the password gets a backslash in front: w\x:y is written w\\x\:y.
    std::string escaped;
    for (const char c : password)
        escaped += c == ':' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    const std::string pgpass = folder.path + "/pgpass";
    const std::string line = server->folder() + ":5432:plant_a:line_7:";
    ASSERT_TRUE(has(made.out, "  " + line + "PASSWORD\n")) << hidden(made.out, password);
    testkit::write_text_file(pgpass, line + escaped + "\n");
    const std::string wrong = folder.path + "/wrong-pgpass";
    testkit::write_text_file(wrong, line + "not-it\n");
    // libpq ignores a password file that group or others can read, so both files need mode 0600 to
    // be used at all.
    ASSERT_EQ(chmod(pgpass.c_str(), 0600), 0);
    ASSERT_EQ(chmod(wrong.c_str(), 0600), 0);

    const std::string uri = printed_uri(made.out, "On this host");
    // The wrong password goes first: its refusal shows that the server does ask for one, without
    // which the success after it would prove nothing.
    ProcessOutput refused = diaghost_pool(uri, wrong);
    EXPECT_NE(refused.status, 0) << refused.out;
    EXPECT_TRUE(has(refused.err, "password authentication failed")) << refused.err;
    ProcessOutput shown = diaghost_pool(uri, pgpass);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.rfind(kPoolShown, 0), 0u) << shown.out;

    // Again with the same file: the station still gets in with it.
    ProcessOutput again = run_script(args);
    ASSERT_EQ(again.status, 0) << hidden(again.out + again.err, password);
    EXPECT_FALSE(has(again.out + again.err, password)) << "the password shows in the output";
    EXPECT_EQ(diaghost_pool(uri, pgpass).status, 0);
}

// Each case must end with status 2, an error that names the option and nothing on standard output,
// and after all of them the server must hold as many roles and databases as before.
TEST_F(FactoryDatabase, RefusesBadInputBeforeAnythingIsMade) {
    const std::string empty_file = folder.path + "/empty";
    // A file with nothing but a newline has to count as an empty password.
    testkit::write_text_file(empty_file, "\n");
    struct Case {
        std::vector<std::string> args;
        std::string named;  // what the error must name
    };
    // Some cases sit just past a limit: 64 letters are one more than the 63 bytes PostgreSQL keeps
    // of a name, and 65536 is one more than the highest port. Others are malformed in one spot
    // only, such as the address that mixes a dash with colons.
    const std::vector<Case> cases = {
        {{"--role", "line-7"}, "--role"},
        {{"--role", "7line"}, "--role"},
        {{"--role", "x\"; DROP ROLE postgres; --"}, "--role"},
        {{"--role", std::string(64, 'r')}, "--role"},
        {{"--role", ""}, "--role"},
        {{"--database", "plant;x"}, "--database"},
        {{"--database", "plant a"}, "--database"},
        {{"--database", "pl\xc3\xa4nt"}, "--database"},
        {{"--mac-pool", "02:00:00:00:00:01"}, "--mac-pool"},
        {{"--mac-pool", "02:00:00:00:00:01-02:00:00:00:00"}, "--mac-pool"},
        {{"--mac-pool", "02-00:00:00:00:01-02:00:00:00:00:09"}, "--mac-pool"},
        {{"--port", "65536"}, "--port"},
        {{"--port", "54x"}, "--port"},
        {{"--password-file", folder.path + "/none"}, "--password-file"},
        {{"--password-file", empty_file}, "--password-file"},
        {{"--diaghost", folder.path + "/none"}, "--diaghost"},
        {{"--host", "x y"}, "--host"},
        {{"--role"}, "--role needs a value"},
        {{"--colour", "always"}, "unknown option \"--colour\""},
    };
    // Counts are compared instead of names, since a role or database made from bad input might
    // bear another name than the one asked for, one cut short for instance.
    const std::string roles = query("postgres", "SELECT count(*) FROM pg_roles");
    const std::string databases = query("postgres", "SELECT count(*) FROM pg_database");
    for (const Case& bad : cases) {
        // With a good pool first, so that only the bad option stops it.
        std::vector<std::string> args = {"--mac-pool", kPool};
        // Added at the end, so that in the case of a lone "--role" the command line really stops
        // where the value should be.
        args.insert(args.end(), bad.args.begin(), bad.args.end());
        ProcessOutput refused = run_script(args);
        // The brackets make an empty argument, or one with a space in it, visible in the failure
        // message.
        std::string shown;
        for (const std::string& arg : bad.args)
            shown += " [" + arg + "]";
        EXPECT_EQ(refused.status, 2) << shown << ": " << refused.out << refused.err;
        EXPECT_TRUE(has(refused.err, "factory-database: " + bad.named))
            << shown << ": the error does not name " << bad.named << ":\n"
            << refused.err;
        EXPECT_EQ(refused.out, "") << shown;
    }
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_roles"), roles) << "a role was made";
    EXPECT_EQ(query("postgres", "SELECT count(*) FROM pg_database"), databases)
        << "a database was made";
}

TEST_F(FactoryDatabase, RunsADiaghostThePostgresUserCannotReachFromACopy) {
    // A root-only folder, as a repository under /root is.
    const std::string hidden_copy = folder.path + "/diaghost";
    std::filesystem::copy_file(programs::diaghost, hidden_copy);
    // Without search permission on the folder, the postgres user cannot reach the file in it,
    // whatever the file's own mode.
    ASSERT_EQ(chmod(folder.path.c_str(), 0700), 0);
    // Proves the setup before the script runs: if the postgres user could reach this copy, a
    // success below would say nothing about copying.
    ASSERT_EQ(run_process({"runuser", "-u", "postgres", "--", "test", "-x", hidden_copy}).status, 1)
        << "the postgres user reaches " << hidden_copy;

    ProcessOutput made = run_script({"--mac-pool", kPool}, hidden_copy);
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_TRUE(has(made.out, kPoolShown)) << made.out;
    ProcessOutput shown = diaghost_pool(printed_uri(made.out, "On this host"));
    EXPECT_EQ(shown.out.rfind(kPoolShown, 0), 0u) << shown.out << shown.err;
}

TEST_F(FactoryDatabase, RunsAsThePostgresUserToo) {
    // The script and diaghost run from copies the postgres user can reach,
    // wherever the clone is (under /root, mode 700, it reaches neither).
    const testkit::ReachableCopies copies({kScript, programs::diaghost}, "ft-factory-database-bin");
    ASSERT_EQ(copies.error, "");
    // path_of is asked by file name, so the folder part of kScript is taken off first.
    const std::string script = copies.path_of(std::filesystem::path(kScript).filename());
    const std::string diaghost = copies.path_of("diaghost");
    for (const std::string& copy : {script, diaghost})
        ASSERT_EQ(run_process({"runuser", "-u", "postgres", "--", "test", "-x", copy}).status, 0)
            << "the postgres user cannot run the copy " << copy;
    // --port is left out here, so the script's own default has to lead to the test's server.
    ProcessOutput made =
        run_process({"runuser", "-u", "postgres", "--", "bash", script, "--host", server->folder(),
                     "--diaghost", diaghost, "--role", "line_8", "--mac-pool", kPool});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    EXPECT_TRUE(has(made.out, "role line_8: created")) << made.out;
    ProcessOutput shown = diaghost_pool(printed_uri(made.out, "On this host"));
    EXPECT_EQ(shown.out.rfind(kPoolShown, 0), 0u) << shown.out << shown.err;
    // The script ran as postgres, yet the tables must belong to the role it made, as they do when
    // root runs it.
    EXPECT_EQ(query("factory",
                    "SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tableowner <> "
                    "'line_8'"),
              "0");
}

}  // namespace
