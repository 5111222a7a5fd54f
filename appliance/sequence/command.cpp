#include "sequence/command.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Exit status of a child from its wait status.
int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

// Waits for pid to end, retrying when a signal interrupts the wait.
int wait_for(pid_t pid) {
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "waitpid: %s\n", std::strerror(errno));
            return -1;
        }
    }
    return exit_status_of(wait_status);
}

// Forks and runs file with args in the child; returns the child's exit status.
int spawn_and_wait(const char* file, char* const args[]) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        execvp(file, args);
        std::fprintf(stderr, "execvp %s: %s\n", file, std::strerror(errno));
        _exit(127);
    }
    return wait_for(pid);
}

}  // namespace

int run_shell(const char* command) {
    char sh[] = "sh";
    char dash_c[] = "-c";
    std::vector<char> text(command, command + std::strlen(command) + 1);
    char* const args[] = {sh, dash_c, text.data(), nullptr};
    return spawn_and_wait("/bin/sh", args);
}

int run_argv(const std::vector<std::string>& argv) {
    if (argv.empty())
        return -1;
    std::vector<std::vector<char>> texts;
    texts.reserve(argv.size());
    std::vector<char*> args;
    for (const auto& arg : argv) {
        texts.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
        args.push_back(texts.back().data());
    }
    args.push_back(nullptr);
    return spawn_and_wait(args[0], args.data());
}
