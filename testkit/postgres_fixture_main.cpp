// testkit-postgres-fixture start FILE | stop FILE
//
// One PostgreSQL server for a whole test run (CTest's fixture set-up and
// clean-up): `start` leaves a keeper process holding a PostgresServer and
// writes "uri URI" and "pid PID" to FILE, or "skip REASON" when no server can
// run here; `stop` ends the keeper, which stops the server and removes its
// folder. A keeper left behind (its run stopped before its clean-up) is ended
// by the next start with the same FILE, or ends itself after six hours.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "postgres_server.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}

bool write_file(const std::string& path, const std::string& text) {
    const std::string partial = path + ".partial";
    std::ofstream out(partial, std::ios::trunc);
    out << text;
    out.close();
    return out && std::rename(partial.c_str(), path.c_str()) == 0;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The keeper: starts the server, says where it is, holds it until told to stop.
int keep(const std::string& path) {
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    signal(SIGHUP, SIG_IGN);
    try {
        // Many tests at once each make a schema of their own.
        testkit::PostgresServer server("test", {"max_connections = 200"});
        if (!write_file(path, "uri " + server.uri() + "\npid " + std::to_string(getpid()) + "\n"))
            return 1;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::hours(6);
        while (!stop_requested && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } catch (const std::exception& error) {
        write_file(path, std::string("error ") + error.what() + "\n");
        return 1;
    }
    return 0;
}

int stop(const std::string& path);

int start(const std::string& path) {
    // A keeper a run before left behind (that run was stopped before its clean-up).
    stop(path);
    std::remove(path.c_str());
    const std::string reason = testkit::postgres_unavailable_reason();
    if (!reason.empty()) {
        std::printf("no PostgreSQL server for the tests: %s\n", reason.c_str());
        return write_file(path, "skip " + reason + "\n") ? 0 : 1;
    }
    const pid_t keeper = fork();
    if (keeper < 0) {
        std::perror("fork");
        return 1;
    }
    if (keeper == 0) {
        // Apart from the test run's output, which its runner waits on to close.
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2)
                close(null);
        }
        _exit(keep(path));
    }
    // Its report, or its end.
    for (int i = 0; i < 1200; ++i) {
        std::string text = read_file(path);
        if (text.rfind("uri ", 0) == 0) {
            std::printf("PostgreSQL for the tests: %s", text.c_str());
            return 0;
        }
        if (text.rfind("error ", 0) == 0) {
            std::fprintf(stderr, "testkit-postgres-fixture: %s", text.c_str() + 6);
            return 1;
        }
        int status = 0;
        if (waitpid(keeper, &status, WNOHANG) == keeper) {
            std::fprintf(stderr, "testkit-postgres-fixture: the keeper ended (status %d)\n",
                         status);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "testkit-postgres-fixture: no server within 120 s\n");
    kill(keeper, SIGTERM);
    return 1;
}

// Whether pid is a keeper of this program's (not a process that took its number since).
bool is_keeper(pid_t pid) {
    std::string command = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    return command.find("testkit-postgres-fixture") != std::string::npos;
}

int stop(const std::string& path) {
    std::string text = read_file(path);
    std::size_t at = text.find("\npid ");
    if (at == std::string::npos)
        return 0;  // nothing was started
    const pid_t keeper = static_cast<pid_t>(std::stol(text.substr(at + 5)));
    std::remove(path.c_str());
    if (keeper <= 1 || !is_keeper(keeper) || kill(keeper, SIGTERM) != 0)
        return 0;
    for (int i = 0; i < 600 && kill(keeper, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
        std::fprintf(stderr, "usage: testkit-postgres-fixture start|stop FILE\n");
        return 2;
    }
    return std::strcmp(argv[1], "start") == 0 ? start(argv[2]) : stop(argv[2]);
}
