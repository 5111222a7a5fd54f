/*
 * Hands the command text to "/bin/sh -c" and waits for it.
 */
#include "sequence/command.h"

#include "sequence/child_process.h"

int run_shell(const char* command) {
    return run_program_and_wait("/bin/sh", {"sh", "-c", command}, "");
}
