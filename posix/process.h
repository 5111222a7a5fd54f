#pragma once
// Running programs from the Linux-side programs, the tests and the benchmarks
// (the machine's ip, nft, bwrap; the built programs): argument vectors only,
// never a shell. The one runner of its kind outside the appliance.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace os {

// What a program run to its end left.
struct ProcessOutput {
    int status = -1;  // its exit status, or 128 + the signal that ended it
    std::string out;  // its standard output
    std::string err;  // its standard error
};

// Runs argv[0] (a path, or a name looked up on PATH) with argv to its end,
// standard input on /dev/null, standard output and error captured apart.
// in_child, when given, runs in the child just before the exec (only calls
// that are safe after fork; it may _exit to refuse). A program that cannot be
// executed ends with status 127, saying why on err. Throws std::runtime_error
// naming the call that failed (pipe2, fork, poll, waitpid).
ProcessOutput run_process(const std::vector<std::string>& argv,
                          const std::function<void()>& in_child = {});

// Like run_process, but throws std::runtime_error naming the command, its
// status and what it wrote when it does not exit with status 0.
void run_or_throw(const std::vector<std::string>& argv);

// An argument vector (or an environment) as execv wants it: a pointer to each
// string, then a null. The strings must outlive the result.
std::vector<char*> exec_args(const std::vector<std::string>& texts);

// Joins argv with blanks, for messages.
std::string join_argv(const std::vector<std::string>& argv);

// A program started in the background: standard input on a pipe, standard
// output and error in files.
struct BackgroundProcess {
    pid_t pid = -1;           // -1 once waited for
    int stdin_write = -1;     // the write end of its standard input; -1 once closed
    std::string stdout_path;  // the file its standard output goes to
    std::string stderr_path;  // the file its standard error goes to
};

// Starts program with args (no PATH look-up) in the background; its output
// files are new files in folder. Throws std::runtime_error naming the call that
// failed (pipe2, fork).
BackgroundProcess start_process(const std::string& program, const std::vector<std::string>& args,
                                const std::string& folder);

// Waits for the process to end and closes its standard input; returns the wait
// status (WIFEXITED and friends read it).
int wait_process(BackgroundProcess& process);

// Sends signal to the process (by its pid) when it has not been waited for,
// then waits for it; returns the wait status, or -1 when there was no process.
int end_process(BackgroundProcess& process, int signal);

}  // namespace os
