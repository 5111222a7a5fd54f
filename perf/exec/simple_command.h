#pragma once
// The shell's reading of a simple command line, for running the appliance's
// fixed command texts without a shell: words split at blanks, single and
// double quotes, backslash escapes, one "> FILE" and a trailing "&". Anything
// else the shell would do (pipes, lists, expansions, variables, its own
// built-in commands) is refused rather than done differently.

#include <string>
#include <vector>

struct SimpleCommand {
    std::vector<std::string> words;  // the program and its arguments
    std::string output_path;         // "> FILE": standard output to FILE; empty for none
    bool background = false;         // a trailing "&": started without waiting
};

// Reads text as the shell would read a simple command. Returns true and fills
// *command, or false with *error saying what is not taken.
bool parse_simple_command(const std::string& text, SimpleCommand* command, std::string* error);
