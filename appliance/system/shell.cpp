// run_shell through the system shell. The only definition of run_shell in the
// appliance library, in a file of its own so that a build can link another in
// its place (the shell-free benchmark build does).

#include "system/child_process.h"
#include "system/command.h"

int run_shell(const char* command) {
    return run_program_and_wait("/bin/sh", {"sh", "-c", command}, "");
}
