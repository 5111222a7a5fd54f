#pragma once
// Programs started as children of the appliance program, waited for, watched
// and ended: what every way of running a command shares.

#include <sys/types.h>

#include <string>
#include <vector>

// Starts file (looked up on PATH when it has no slash) with the argument vector
// argv, its standard output sent to output_path (created or emptied) unless
// that is empty. Standard output is flushed first so buffered text is not
// repeated. Returns the child's pid, or -1 when fork failed. In the child, a
// failed redirection exits 2 and a failed exec 127, each naming the call.
pid_t start_program(const char* file, const std::vector<std::string>& argv,
                    const std::string& output_path);

// Waits for the child pid, retrying when a signal interrupts the wait. Returns
// its exit status, 128 + signal number when a signal ended it, or -1.
int wait_for_program(pid_t pid);

// start_program, then wait_for_program; -1 when it could not be started.
int run_program_and_wait(const char* file, const std::vector<std::string>& argv,
                         const std::string& output_path);

// True once the child pid has ended: it is collected without waiting. A pid
// that is not this program's to collect counts as ended once it is gone.
bool child_has_ended(pid_t pid);

// Ends the child pid with SIGKILL and collects it.
void kill_child(pid_t pid);
