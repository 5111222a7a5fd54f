#pragma once
// Running the machine's commands (ip, bwrap, mknod...) from the bench: argument
// vectors only, never a shell.

#include <string>
#include <vector>

namespace netns {

struct CommandResult {
    int status = -1;     // exit status, or 128 + signal when killed
    std::string output;  // standard output and standard error together
};

// Runs argv[0] (looked up on PATH) with argv, waits for it, and returns its
// status and output. status is -1 when it could not be started.
CommandResult run_command(const std::vector<std::string>& argv);

// Like run_command, but throws std::runtime_error naming the command and its
// output when it does not exit with status 0.
void run_or_throw(const std::vector<std::string>& argv);

// Joins argv with blanks, for messages.
std::string join_argv(const std::vector<std::string>& argv);

}  // namespace netns
