/*
 * Runs a private PostgreSQL server that is reached through a Unix socket in its own folder. The
 * constructor finds the server programs, runs initdb, writes the configuration, starts the server
 * and creates the database; the destructor stops it. Starting, stopping and pausing all work on
 * pid_, the postmaster's pid, which goes back to -1 once that process has been waited for. A pause
 * also records the stopped processes in paused_, and stopping the server resumes them first. As
 * root, the server programs run as the postgres user, since initdb refuses root.
 */
#include "postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include "posix/process.h"
#include "posix/unique_fd.h"
#include "text_file.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Generous: a loaded CI machine under the sanitizers is slow to start a server.
constexpr auto kReadyWait = std::chrono::seconds(60);
// Bounds the wait for a shutdown and also the wait for a process to halt after SIGSTOP.
constexpr auto kStopWait = std::chrono::seconds(30);
constexpr int kPort = 5432;  // names the socket file only: there is no TCP

[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

bool has_server_programs(const fs::path& folder) {
    return access((folder / "initdb").c_str(), X_OK) == 0 &&
           access((folder / "postgres").c_str(), X_OK) == 0;
}

// "15" and "9.6" as numbers that order versions.
double version_of(const std::string& name) {
    try {
        std::size_t used = 0;
        const double version = std::stod(name, &used);
        // The whole name must be a number: "15" gives 15, while "15-old" stops after two
        // characters and gives -1, which postgres_bindir passes over.
        return used == name.size() ? version : -1;
    } catch (const std::exception&) {
        return -1;
    }
}

// A newline at the very end closes the last line and is not counted. For "a\nb\nc\n" and 2 lines,
// start goes from 6 to 5, then back past the newline at 3 to the one at 1, and the result is
// "b\nc\n". A text with fewer lines comes back whole.
std::string last_lines(const std::string& text, std::size_t lines) {
    std::size_t start = text.size();
    if (start > 0 && text[start - 1] == '\n')
        --start;
    for (std::size_t seen = 0; start > 0; --start) {
        if (text[start - 1] == '\n' && ++seen == lines)
            break;
    }
    return text.substr(start);
}

// Percent-encodes what a URI component may not hold ('/' kept: paths read so).
std::string uri_encoded(const std::string& text) {
    std::string encoded;
    for (const char c : text) {
        // isalnum needs a value in the unsigned char range; a plain char above 127 may be
        // negative.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::strchr("-._~/", c)) {
            encoded += c;
        } else {
            // Room for the percent sign, two hex digits and the closing null: a blank becomes %20.
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", byte);
            encoded += escape;
        }
    }
    return encoded;
}

// In a child just forked: its own process group, the server's user, the
// folder as its working folder, SIGKILL when the parent thread ends. _exits
// when one of them fails. Only calls that are safe after fork.
void become_server_child(const std::string& folder, bool switch_user, uid_t uid, gid_t gid,
                         pid_t parent) {
    // With a group of its own, the server does not get a Ctrl-C typed at the terminal for the test
    // run.
    setpgid(0, 0);
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (switch_user && (setgroups(1, &gid) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) {
        dprintf(2, "switching to uid %d: %s\n", static_cast<int>(uid), std::strerror(errno));
        _exit(126);
    }
    if (chdir(folder.c_str()) != 0) {
        dprintf(2, "chdir %s: %s\n", folder.c_str(), std::strerror(errno));
        _exit(126);
    }
    // After the user switch, which clears it.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(126);
}

void append_text_file(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::app);
    file << text;
    // Closing flushes what is still buffered, so a full disk shows up in the test below.
    file.close();
    if (!file)
        throw std::runtime_error("appending to " + path + " failed");
}

}  // namespace

// Prefers the newest version in the Debian layout and asks pg_config only when that yields
// nothing. Returns an empty string when neither has both programs.
std::string postgres_bindir() {
    const fs::path installed = "/usr/lib/postgresql";
    std::string newest;
    double newest_version = -1;
    std::error_code error;
    // With the error code given, a missing folder makes the loop run zero times instead of
    // throwing.
    for (const auto& entry : fs::directory_iterator(installed, error)) {
        const double version = version_of(entry.path().filename().string());
        // Compared as numbers, 15 beats 9.6; as text it would lose.
        if (version > newest_version && has_server_programs(entry.path() / "bin")) {
            newest_version = version;
            newest = (entry.path() / "bin").string();
        }
    }
    if (!newest.empty())
        return newest;
    const os::ProcessOutput config = os::run_process({"pg_config", "--bindir"});
    std::string folder = config.out.substr(0, config.out.find('\n'));
    if (config.status == 0 && !folder.empty() && has_server_programs(folder))
        return folder;
    return "";
}

std::string postgres_unavailable_reason() {
    if (postgres_bindir().empty())
        return "no PostgreSQL server programs (initdb, postgres) in /usr/lib/postgresql/*/bin "
               "or pg_config --bindir: install postgresql-15 (scripts/setup.sh)";
    if (geteuid() == 0 && getpwnam("postgres") == nullptr)
        return "running as root, and there is no postgres user to run the server as (initdb "
               "refuses root)";
    return "";
}

PostgresServer::PostgresServer(const std::string& database,
                               const std::vector<std::string>& settings)
    : folder_("ft-postgres"), bindir_(postgres_bindir()), database_(database) {
    // The name goes unquoted into CREATE DATABASE, where SQL folds capitals to lower case, while
    // uri() uses it as given; the limit keeps the two the same.
    if (database.empty() ||
        database.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
        throw std::invalid_argument("PostgresServer: database name \"" + database +
                                    "\" is not lower-case letters, digits and _");
    if (bindir_.empty())
        throw std::runtime_error("PostgresServer: " + postgres_unavailable_reason());
    const passwd* user = geteuid() == 0 ? getpwnam("postgres") : getpwuid(geteuid());
    if (user == nullptr)
        throw std::runtime_error("PostgresServer: " + postgres_unavailable_reason() +
                                 " (no passwd entry for the server's user)");
    // The fields are copied at once because the passwd entry sits in static storage that a later
    // lookup may overwrite.
    user_ = user->pw_name;
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    switch_user_ = geteuid() == 0;
    if (chmod(folder().c_str(), 0700) != 0)
        throw_errno("chmod " + folder());
    // initdb and the server create their files and the socket here as that user, so root must hand
    // the folder over first.
    if (switch_user_ && chown(folder().c_str(), uid_, gid_) != 0)
        throw_errno("chown " + folder());

    const std::string data = folder() + "/data";
    const std::string& run_in = folder();
    const bool switch_user = switch_user_;
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    // Taken before the fork: the child compares it with getppid() to notice a parent that died
    // before the death signal was set.
    const pid_t parent = getpid();
    // The superuser role gets the name in user_, which is also the user that uri() connects as.
    // The C locale keeps the sort order the same on each machine.
    const os::ProcessOutput initdb =
        os::run_process({bindir_ + "/initdb", "--pgdata=" + data, "--username=" + user_,
                         "--auth=trust", "--encoding=UTF8", "--locale=C", "--no-instructions"},
                        [&] { become_server_child(run_in, switch_user, uid, gid, parent); });
    if (initdb.status != 0)
        throw std::runtime_error("PostgresServer: initdb into " + data + " ended with status " +
                                 std::to_string(initdb.status) + ":\n" +
                                 last_lines(initdb.out + initdb.err, 20));

    // Only the socket in the folder (0700: no other user reaches it), trusted.
    write_text_file(data + "/pg_hba.conf", "local all all trust\n");
    std::string conf =
        "\n# A test's own server: a Unix socket in its folder only, durable commits.\n"
        "listen_addresses = ''\n"
        "unix_socket_directories = '" +
        folder() + "'\nport = " + std::to_string(kPort) +
        "\n"
        "fsync = on\n"
        "synchronous_commit = on\n"
        "full_page_writes = on\n"
        "shared_buffers = 16MB\n";
    // PostgreSQL takes the last value given for a setting, so the caller's lines override those
    // above, and both override what initdb wrote.
    for (const auto& line : settings)
        conf += line + "\n";
    append_text_file(data + "/postgresql.conf", conf);

    // The destructor does not run when a constructor throws, so a server already started has to be
    // stopped here.
    try {
        start();
        // Connects to the postgres database, which initdb creates, because the wanted one does not
        // exist yet.
        std::unique_ptr<PGconn, decltype(&PQfinish)> connection(
            PQconnectdb(uri("postgres").c_str()), &PQfinish);
        if (PQstatus(connection.get()) != CONNECTION_OK)
            throw std::runtime_error("PostgresServer: connecting to " + uri("postgres") + ": " +
                                     PQerrorMessage(connection.get()));
        // CREATE DATABASE cannot run inside a transaction block, so it is sent as a statement by
        // itself.
        std::unique_ptr<PGresult, decltype(&PQclear)> created(
            PQexec(connection.get(), ("CREATE DATABASE " + database).c_str()), &PQclear);
        if (PQresultStatus(created.get()) != PGRES_COMMAND_OK)
            throw std::runtime_error("PostgresServer: CREATE DATABASE " + database + ": " +
                                     PQerrorMessage(connection.get()));
    } catch (...) {
        stop(PostgresStop::immediate);
        throw;
    }
}

// The body runs before the members are destroyed, so the server is stopped before folder_ goes.
PostgresServer::~PostgresServer() {
    stop(PostgresStop::fast);
}

std::string PostgresServer::uri() const {
    return uri(database_);
}

std::string PostgresServer::uri(const std::string& database) const {
    return "postgresql:///" + uri_encoded(database) + "?host=" + uri_encoded(folder()) +
           "&port=" + std::to_string(kPort) + "&user=" + uri_encoded(user_);
}

// Returns once the server accepts connections, or throws. The death signal is tied to the calling
// thread, so that thread must live as long as the server is needed.
void PostgresServer::start() {
    if (running())
        return;
    const std::string log_path = folder() + "/server.log";
    // Appending keeps the log of earlier starts across a restart. The descriptor closes at exec,
    // but the copies dup2 makes on 1 and 2 stay open in the server.
    os::UniqueFd log(open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!log.valid())
        throw_errno("open " + log_path);
    os::UniqueFd null_input(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input.valid())
        throw_errno("open /dev/null");
    const std::string program = bindir_ + "/postgres";
    const std::string data = folder() + "/data";
    // The arguments are laid out before the fork, so the child need not allocate memory for them.
    char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-D"),
                          const_cast<char*>(data.c_str()), nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        throw_errno("fork");
    if (pid == 0) {
        dup2(null_input.fd, 0);
        dup2(log.fd, 1);
        dup2(log.fd, 2);
        become_server_child(folder(), switch_user_, uid_, gid_, parent);
        execv(program.c_str(), argv);
        dprintf(2, "execv %s: %s\n", program.c_str(), std::strerror(errno));
        _exit(127);
    }
    setpgid(pid, pid);  // also here: the group exists before either goes on
    pid_ = pid;
    wait_until_ready();
}

void PostgresServer::wait_until_ready() {
    const std::string conninfo = uri("postgres");
    const auto deadline = Clock::now() + kReadyWait;
    while (true) {
        int status = 0;
        // Looked at before each ping, so a server that fails at start is reported at once and not
        // after the full wait. This call also reaps it, hence pid_ is cleared: the number may be
        // given to another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            const pid_t ended = pid_;
            pid_ = -1;
            throw std::runtime_error(
                "PostgresServer: postgres (pid " + std::to_string(ended) + ") ended with " +
                (WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                   : "signal " + std::to_string(WTERMSIG(status))) +
                " before accepting connections on " + folder() + "; server.log ends:\n" +
                log_tail());
        }
        // A server still starting up or recovering answers with a refusal, which counts as not
        // ready.
        if (PQping(conninfo.c_str()) == PQPING_OK)
            return;
        if (Clock::now() > deadline) {
            // Stopped before the message is built, so the log tail also shows the shutdown.
            stop(PostgresStop::immediate);
            throw std::runtime_error("PostgresServer: postgres did not accept connections on " +
                                     folder() + " within " + std::to_string(kReadyWait.count()) +
                                     " s; server.log ends:\n" + log_tail());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// The fields of /proc/PID/stat after the program's name: state, ppid, ...;
// empty when the process is gone.
std::string stat_after_name(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(file, text);
    // The program's name may itself hold a ')', so the last one is sought: "12 (a) b) S 1" gives
    // "S 1".
    const std::size_t name_end = text.rfind(')');
    return name_end == std::string::npos ? std::string() : text.substr(name_end + 2);
}

// The processes whose parent is pid.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t child = static_cast<pid_t>(std::stol(name));
        const std::string fields = stat_after_name(child);
        std::size_t space = fields.find(' ');
        // In "S 412 ..." the number after the first blank is the parent's pid. A process that
        // ended since the listing has no fields and is skipped.
        if (space != std::string::npos && std::atol(fields.c_str() + space + 1) == pid)
            children.push_back(child);
    }
    return children;
}

// SIGSTOP to pid, then waits until it is stopped (or gone), so that a
// postmaster forks nothing after it.
void stop_and_wait(pid_t pid) {
    kill(pid, SIGSTOP);
    const auto deadline = Clock::now() + kStopWait;
    while (Clock::now() < deadline) {
        const std::string fields = stat_after_name(pid);
        if (fields.empty() || fields[0] == 'T')
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("SIGSTOP to " + std::to_string(pid) + ": still running after " +
                             std::to_string(kStopWait.count()) + " s");
}

}  // namespace

// Freezes the postmaster first, so that the list of its children cannot grow while they are
// stopped in turn. Does nothing when already paused.
void PostgresServer::pause() {
    if (!running() || !paused_.empty())
        return;
    // Recorded before the wait, which may throw, so that resume() still reaches this process.
    paused_.push_back(pid_);
    stop_and_wait(pid_);
    for (pid_t child : children_of(pid_)) {
        paused_.push_back(child);
        stop_and_wait(child);
    }
}

void PostgresServer::resume() {
    // Goes backwards, so the children run again before the postmaster, which was stopped first.
    for (auto it = paused_.rbegin(); it != paused_.rend(); ++it)
        kill(*it, SIGCONT);
    paused_.clear();
}

void PostgresServer::stop(PostgresStop how) {
    // A process held by SIGSTOP would not act on the signals below until it is continued.
    resume();
    if (!running())
        return;
    // To a postmaster, SIGINT means a fast shutdown that ends sessions and closes the data files
    // in order; SIGQUIT means quitting at once, with recovery at the next start.
    kill(pid_, how == PostgresStop::fast ? SIGINT : SIGQUIT);
    const auto deadline = Clock::now() + kStopWait;
    int status = 0;
    pid_t waited = 0;
    while (true) {
        waited = waitpid(pid_, &status, WNOHANG);
        if (waited < 0 && errno == EINTR)
            continue;
        // Zero means still running. The pid, or an error other than EINTR, ends the loop and skips
        // the SIGKILL below.
        if (waited != 0 || Clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (waited == 0) {
        // Only the pid started here: its backends end when they see it gone.
        kill(pid_, SIGKILL);
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

// The data folder, socket and port stay the same, so a URI handed out earlier still works
// afterwards, but open connections are lost.
void PostgresServer::restart(PostgresStop how) {
    stop(how);
    start();
}

std::string PostgresServer::log_tail(std::size_t lines) const {
    return last_lines(read_text_file(folder() + "/server.log"), lines);
}

}  // namespace testkit
