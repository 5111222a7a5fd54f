#pragma once
// A PostgreSQL server of a test's own: its data, its socket and its log in a
// fresh folder, reached only through a Unix socket in that folder.

#include <sys/types.h>

#include <string>
#include <vector>

#include "temp_folder.h"

namespace testkit {

// The folder of the PostgreSQL server's programs (initdb, postgres): the newest
// /usr/lib/postgresql/VERSION/bin that has them, else `pg_config --bindir`'s;
// empty when there is none.
std::string postgres_bindir();

// Why a PostgresServer cannot run here (no server programs; as root, no
// `postgres` user to run it as), for GTEST_SKIP; empty when it can.
std::string postgres_unavailable_reason();

// How a server is stopped: fast (SIGINT: open transactions are rolled back,
// a checkpoint is written) or immediate (SIGQUIT: no checkpoint, the next start
// recovers from the write-ahead log, as after a crash).
enum class PostgresStop { fast, immediate };

// A private server: initdb into a fresh folder /tmp/ft-postgres-XXXXXX (0700,
// owned by the server's user), no TCP (listen_addresses empty), its socket in
// that folder, fsync on, small shared buffers, trust only on that socket, and
// one database made for the test. As root the server runs as the `postgres`
// user (initdb refuses root), otherwise as the test's own user. The postmaster
// is the test's child in a process group of its own, and gets SIGKILL when the
// thread that started it ends (PR_SET_PDEATHSIG), so a test killed outright
// takes it along (its backends end when they see the postmaster gone); only
// the folder is then left in /tmp. Start (and restart) it from a thread that
// outlives it. Not copied.
class PostgresServer {
  public:
    // Makes the folder, runs initdb, adds settings (postgresql.conf lines) to
    // ours, starts the server, waits until it accepts connections and creates
    // database. Throws std::runtime_error naming what failed (the call, or the
    // program with the tail of its output or of the server's log); check
    // postgres_unavailable_reason() first. Throws std::invalid_argument when
    // database is not lower-case letters, digits and '_' (it is never quoted).
    explicit PostgresServer(const std::string& database = "test",
                            const std::vector<std::string>& settings = {});
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;
    // Stops the server (fast; SIGKILL to its pid when that does not end it in
    // time) and removes the folder.
    ~PostgresServer();

    // The libpq URI of the test's database:
    // postgresql:///DATABASE?host=FOLDER&port=5432&user=USER.
    std::string uri() const;
    // The libpq URI of another database of this server (e.g. "postgres").
    std::string uri(const std::string& database) const;
    // The folder: the socket, data/ and server.log.
    const std::string& folder() const { return folder_.path; }
    // The postmaster's pid; -1 while stopped.
    pid_t pid() const { return pid_; }
    // True while the postmaster started last has not been waited for.
    bool running() const { return pid_ > 0; }

    // Stops the server and waits for the postmaster to end (SIGKILL to its pid
    // when it has not ended within the wait). Nothing when stopped.
    void stop(PostgresStop how = PostgresStop::fast);
    // Starts the server on the same data and waits until it accepts
    // connections. Throws std::runtime_error with the log's tail when it
    // ends or does not answer in time. Nothing when running.
    void start();
    // stop(how) then start().
    void restart(PostgresStop how = PostgresStop::fast);

    // Hangs the server as a stopped machine would: SIGSTOP to the postmaster,
    // then to each of its children (the backends and helpers; each leads a
    // session of its own), by pid, each waited for until stopped. Connections
    // stay open and nothing answers. Nothing when stopped or paused already.
    void pause();
    // SIGCONT to every process pause() stopped. stop() and the destructor
    // resume a paused server first. Nothing when not paused.
    void resume();

    // The last lines of the server's log (server.log), for error messages.
    std::string log_tail(std::size_t lines = 20) const;

  private:
    void wait_until_ready();

    TempFolder folder_;  // first made, last removed
    std::string bindir_;
    std::string database_;
    std::string user_;
    uid_t uid_ = 0;  // the server's user
    gid_t gid_ = 0;
    bool switch_user_ = false;  // true when the server runs as another user than the test
    pid_t pid_ = -1;
    std::vector<pid_t> paused_;  // the postmaster first, then its children
};

}  // namespace testkit
