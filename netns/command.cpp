/*
 * Runs a program to completion and returns its exit status with stdout and stderr merged into one
 * string. run_command forks, collects output through a pipe until end of input, then reaps the
 * child; run_or_throw turns a nonzero status into an exception carrying the command line and that
 * output.
 */
#include "netns/command.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace netns {

std::string join_argv(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty())
            text += ' ';
        text += arg;
    }
    return text;
}

CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult result;
    if (argv.empty())
        return result;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.output = std::string("pipe2: ") + std::strerror(errno);
        return result;
    }
    // Built before fork, so the child allocates nothing here; the pointers borrow argv's strings.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        result.output = std::string("fork: ") + std::strerror(errno);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return result;
    }
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        // Copies made by dup2 lose close-on-exec, so they survive execvp while the original pipe
        // ends close.
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        execvp(args[0], args.data());
        dprintf(2, "execvp %s: %s\n", args[0], std::strerror(errno));
        _exit(127);
    }
    // If the parent kept this write end open, the read loop would never see end of input.
    close(pipe_fds[1]);
    char chunk[4096];
    for (;;) {
        ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
        if (n > 0) {
            result.output.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipe_fds[0]);
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wait_status)) {
        result.status = WEXITSTATUS(wait_status);
    } else if (WIFSIGNALED(wait_status)) {
        // A child killed by SIGKILL (9) gives 137, as in a shell.
        result.status = 128 + WTERMSIG(wait_status);
    }
    return result;
}

void run_or_throw(const std::vector<std::string>& argv) {
    CommandResult result = run_command(argv);
    if (result.status != 0) {
        throw std::runtime_error(join_argv(argv) + ": exit status " +
                                 std::to_string(result.status) + ": " + result.output);
    }
}

}  // namespace netns
