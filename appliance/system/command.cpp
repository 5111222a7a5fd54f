/*
 * Runs a command given as separate words, without a shell; an empty vector is refused because
 * argv[0] names the program.
 */
#include "system/command.h"

#include "system/child_process.h"

int run_argv(const std::vector<std::string>& argv) {
    if (argv.empty())
        return -1;
    return run_program_and_wait(argv[0].c_str(), argv, "");
}
