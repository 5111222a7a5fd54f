/*
 * Runs other programs by fork and exec. run_process sees one through to its end: it redirects the
 * child's standard streams, drains both output pipes and then collects the exit status.
 * start_process returns without waiting and gives its caller a BackgroundProcess, which
 * wait_process or end_process reaps later. In both, the argument pointers are built before the
 * fork, and a failed exec is reported on the child's standard error.
 */
#include "posix/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "posix/unique_fd.h"

namespace os {
namespace {

[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // Close-on-exec keeps these descriptors out of executed programs; the copies made by dup2 lack
    // the flag and survive. A write end held by another program would delay the reader's end of
    // file.
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw_errno("pipe2");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// Reads both pipes to their ends at once, so that neither fills while the
// other is read.
void read_both(UniqueFd& out_pipe, UniqueFd& err_pipe, ProcessOutput& output) {
    char chunk[4096];
    while (out_pipe.valid() || err_pipe.valid()) {
        pollfd fds[2] = {{out_pipe.fd, POLLIN, 0}, {err_pipe.fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("poll");
        }
        for (int i = 0; i < 2; ++i) {
            UniqueFd& pipe_end = i == 0 ? out_pipe : err_pipe;
            // Any event leads to a read, not just POLLIN: a pipe whose writers have closed may
            // report POLLHUP alone, and only a read returning 0 ends it here.
            if (!pipe_end.valid() || fds[i].revents == 0)
                continue;
            const ssize_t size = read(pipe_end.fd, chunk, sizeof chunk);
            if (size < 0 && errno == EINTR)
                continue;
            if (size <= 0) {
                pipe_end.reset();
                continue;
            }
            (i == 0 ? output.out : output.err).append(chunk, static_cast<std::size_t>(size));
        }
    }
}

// Without WUNTRACED, waitpid reports only children that ended, so one that did not exit was
// signalled: signal 9 gives 137.
int exit_code(int wait_status) {
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

ProcessOutput run_process(const std::vector<std::string>& argv,
                          const std::function<void()>& in_child) {
    if (argv.empty())
        throw std::runtime_error("run_process: no program given");
    UniqueFd out_read;
    UniqueFd out_write;
    UniqueFd err_read;
    UniqueFd err_write;
    make_pipe(out_read, out_write);
    make_pipe(err_read, err_write);
    std::vector<char*> args = exec_args(argv);
    const pid_t pid = fork();
    if (pid < 0)
        throw_errno("fork");
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        dup2(out_write.fd, 1);
        dup2(err_write.fd, 2);
        if (in_child)
            in_child();
        execvp(args[0], args.data());
        dprintf(2, "execvp %s: %s\n", args[0], std::strerror(errno));
        // _exit skips the atexit handlers and stdio buffers copied from the parent, which exit
        // would run and flush here too.
        _exit(127);
    }
    // The parent's write ends must close before read_both, which would otherwise never see end of
    // file.
    out_write.reset();
    err_write.reset();
    ProcessOutput output;
    // Reading comes before waitpid because a child blocked on a full pipe would never end.
    read_both(out_read, err_read, output);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw_errno("waitpid");
    }
    output.status = exit_code(status);
    return output;
}

std::vector<char*> exec_args(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (const auto& text : texts)
        pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

void run_or_throw(const std::vector<std::string>& argv) {
    const ProcessOutput result = run_process(argv);
    if (result.status != 0)
        throw std::runtime_error(join_argv(argv) + ": exit status " +
                                 std::to_string(result.status) + ": " + result.err + result.out);
}

std::string join_argv(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& arg : argv) {
        if (!text.empty())
            text += ' ';
        text += arg;
    }
    return text;
}

BackgroundProcess start_process(const std::string& program, const std::vector<std::string>& args,
                                const std::string& folder) {
    static int serial = 0;
    BackgroundProcess process;
    // The count is shared by all calls, whatever the folder: process1.out and process1.err come
    // first, then process2.
    const std::string stem = folder + "/process" + std::to_string(++serial);
    process.stdout_path = stem + ".out";
    process.stderr_path = stem + ".err";
    UniqueFd input_read;
    UniqueFd input_write;
    make_pipe(input_read, input_write);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> exec_argv = exec_args(argv);
    process.pid = fork();
    if (process.pid < 0)
        throw_errno("fork");
    if (process.pid == 0) {
        const int out = open(process.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(process.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(input_read.fd, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(program.c_str(), exec_argv.data());
        dprintf(2, "execv %s: %s\n", program.c_str(), std::strerror(errno));
        _exit(127);
    }
    process.stdin_write = input_write.release();
    return process;
}

// Needs a process not yet waited for, since waitpid takes pid -1 as any child. Standard input is
// closed only after the wait, so for a program that runs until its input ends, the caller first
// closes stdin_write and sets it to -1.
int wait_process(BackgroundProcess& process) {
    int status = 0;
    while (waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (process.stdin_write >= 0)
        close(process.stdin_write);
    process.stdin_write = -1;
    process.pid = -1;
    return status;
}

int end_process(BackgroundProcess& process, int signal) {
    // kill takes 0 and negative pids as groups of processes, so a process already waited for must
    // stop here.
    if (process.pid <= 0)
        return -1;
    kill(process.pid, signal);
    return wait_process(process);
}

}  // namespace os
