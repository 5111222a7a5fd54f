#pragma once
// Running the appliance's commands: fixed command texts through the system
// shell, and commands carrying text from the diagnostic host as an argument
// vector with no shell in between.

#include <string>
#include <vector>

// Runs command through "/bin/sh -c" and waits for it. Returns its exit status
// (128 + signal number when a signal ended it), or -1 when it could not be
// started. Standard output is flushed first so buffered text is not repeated.
// Defined in shell.cpp; a build may link another definition in its place.
int run_shell(const char* command);

// Runs argv[0], looked up on PATH, with the argument vector argv and no shell,
// and waits for it. Returns its exit status (127 when it could not be executed,
// 128 + signal number when a signal ended it), or -1 when it could not be
// started. Standard output is flushed first.
int run_argv(const std::vector<std::string>& argv);
