/*
 * Runs other programs as child processes through fork, execvp and waitpid. start_program gives the
 * pid that wait_for_program, child_has_ended or kill_child later takes, and run_program_and_wait
 * joins start and wait. A child's status can be collected only once, so a pid that one of these
 * has collected must not be passed to another.
 */
#include "system/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system/retry_io.h"

namespace {

// Exit status of a child from its wait status.
int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    // A child ended by SIGKILL (9) gives 128 + 9 = 137, as a shell reports it.
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

// In the child: standard output into the file at path; false after saying why.
bool send_output_to(const char* path) {
    int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (file < 0) {
        std::fprintf(stderr, "open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    if (dup2(file, STDOUT_FILENO) < 0) {
        std::fprintf(stderr, "dup2 %s: %s\n", path, std::strerror(errno));
        close(file);
        return false;
    }
    // Standard output now refers to the open file by itself; the spare descriptor would otherwise
    // be inherited by the program.
    close(file);
    return true;
}

}  // namespace

pid_t start_program(const char* file, const std::vector<std::string>& argv,
                    const std::string& output_path) {
    // Everything the child needs is built before the fork.
    std::vector<std::vector<char>> texts;
    texts.reserve(argv.size());
    std::vector<char*> args;
    for (const auto& arg : argv) {
        // The extra 1 copies the terminating NUL. execvp takes writable char pointers, hence
        // copies in texts, which must live until the exec.
        texts.emplace_back(arg.c_str(), arg.c_str() + arg.size() + 1);
        args.push_back(texts.back().data());
    }
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);

    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "fork: %s\n", std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        if (!output_path.empty() && !send_output_to(output_path.c_str()))
            _exit(2);
        execvp(file, args.data());
        // Reached only when execvp failed, as on success it does not return.
        std::fprintf(stderr, "execvp %s: %s\n", file, std::strerror(errno));
        // _exit skips the exit handlers and stdio buffers copied from the parent, which are the
        // parent's to run and flush.
        _exit(127);
    }
    return pid;
}

int wait_for_program(pid_t pid) {
    int wait_status = 0;
    if (waitpid_retrying(pid, &wait_status, 0) < 0) {
        std::fprintf(stderr, "waitpid: %s\n", std::strerror(errno));
        return -1;
    }
    return exit_status_of(wait_status);
}

int run_program_and_wait(const char* file, const std::vector<std::string>& argv,
                         const std::string& output_path) {
    pid_t pid = start_program(file, argv, output_path);
    return pid < 0 ? -1 : wait_for_program(pid);
}

// The exit status is discarded when the child is collected here, so call wait_for_program instead
// where the status matters.
bool child_has_ended(pid_t pid) {
    int status = 0;
    pid_t got = waitpid_retrying(pid, &status, WNOHANG);
    if (got < 0) {
        // Not ours to collect (children reaped by the system): ask whether it is there.
        return kill(pid, 0) != 0;
    }
    // With WNOHANG, 0 means the child is still running, and its pid means it has just been
    // collected.
    return got != 0;
}

void kill_child(pid_t pid) {
    if (kill(pid, SIGKILL) != 0)
        std::fprintf(stderr, "kill: %s\n", std::strerror(errno));
    waitpid_retrying(pid, nullptr, 0);
}
