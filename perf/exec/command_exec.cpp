// The appliance's commands without the shell, for the benchmark build
// factorytest-exec only: each fixed command text is read as the shell would
// read it and its program exec'd directly; "> FILE" is opened by the child
// itself and a trailing "&" starts the program without waiting. The shipping
// program runs the same texts through /bin/sh (command.cpp).

#include <cstdio>
#include <string>
#include <vector>

#include "exec/simple_command.h"
#include "system/child_process.h"
#include "system/command.h"

int run_shell(const char* command) {
    SimpleCommand parsed;
    std::string error;
    if (!parse_simple_command(command, &parsed, &error)) {
        std::fprintf(stderr, "run_shell: \"%s\": not run without a shell: %s\n", command,
                     error.c_str());
        return -1;
    }
    if (!parsed.background)
        return run_program_and_wait(parsed.words[0].c_str(), parsed.words, parsed.output_path);
    // Never waited for, as the shell's background child is not the program's
    // own either: it stays a zombie until it is collected with the program.
    pid_t pid = start_program(parsed.words[0].c_str(), parsed.words, parsed.output_path);
    return pid < 0 ? -1 : 0;
}
