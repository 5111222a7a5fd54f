// probe-fork CHILDREN [GRANDCHILDREN [THREADS]]: inside the sandbox, starts a
// known number of processes and threads: CHILDREN children, each of which
// starts GRANDCHILDREN children of its own and waits for them, then THREADS
// threads, joined. Every process started ends before the probe does. Prints
// "started N" (the processes and threads it started, itself left out) and exits
// 0 (through _exit), or 1 naming the call that failed.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

long count_argument(int argc, char** argv, int at) {
    return argc > at ? std::strtol(argv[at], nullptr, 10) : 0;
}

// Starts count children that exit at once and waits for them; false when a
// fork or a wait failed.
bool fork_and_wait(long count, long grandchildren_each) {
    std::vector<pid_t> children;
    for (long i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid < 0) {
            std::printf("fork: %s\n", std::strerror(errno));
            return false;
        }
        if (pid == 0) {
            std::fflush(stdout);
            _exit(fork_and_wait(grandchildren_each, 0) ? 0 : 1);
        }
        children.push_back(pid);
    }
    bool all_ok = true;
    for (pid_t pid : children) {
        int status = 0;
        if (waitpid(pid, &status, 0) < 0) {
            std::printf("waitpid: %s\n", std::strerror(errno));
            return false;
        }
        all_ok = all_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
    long children = count_argument(argc, argv, 1);
    long grandchildren = count_argument(argc, argv, 2);
    long threads = count_argument(argc, argv, 3);
    std::fflush(stdout);
    if (!fork_and_wait(children, grandchildren))
        return 1;
    std::vector<std::thread> started;
    for (long i = 0; i < threads; ++i)
        started.emplace_back([] {});
    for (std::thread& thread : started)
        thread.join();
    std::printf("started %ld\n", children * (1 + grandchildren) + threads);
    std::fflush(stdout);
    // Without the exit handlers: the leak checker of a sanitizer build would
    // start a task of its own there and add to the count.
    _exit(0);
}
