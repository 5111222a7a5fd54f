// run_argv, shared by the shipping build and the benchmark build that runs
// run_shell's texts without the shell (command.cpp or command_exec.cpp).

#include "sequence/child_process.h"
#include "sequence/command.h"

int run_argv(const std::vector<std::string>& argv) {
    if (argv.empty())
        return -1;
    return run_program_and_wait(argv[0].c_str(), argv, "");
}
