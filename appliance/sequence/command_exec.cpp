// The appliance's commands without the shell, for the benchmark build
// factorytest-exec only: each fixed command text is read as the shell would
// read it and its program exec'd directly; "> FILE" is opened by the child
// itself and a trailing "&" starts the program without waiting. The shipping
// program runs the same texts through /bin/sh (command.cpp).

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sequence/child_process.h"
#include "sequence/command.h"
#include "sequence/simple_command.h"

namespace {

// Programs started in the background, reaped once they end (the shell would
// have left them to init instead).
std::vector<pid_t>& background_programs() {
    static std::vector<pid_t> pids;
    return pids;
}

void reap_ended_background_programs() {
    auto& pids = background_programs();
    pids.erase(std::remove_if(pids.begin(), pids.end(),
                              [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; }),
               pids.end());
}

}  // namespace

int run_shell(const char* command) {
    reap_ended_background_programs();
    SimpleCommand parsed;
    std::string error;
    if (!parse_simple_command(command, &parsed, &error)) {
        std::fprintf(stderr, "run_shell: \"%s\": not run without a shell: %s\n", command,
                     error.c_str());
        return -1;
    }
    if (!parsed.background)
        return run_program_and_wait(parsed.words[0].c_str(), parsed.words, parsed.output_path);
    pid_t pid = start_program(parsed.words[0].c_str(), parsed.words, parsed.output_path);
    if (pid < 0)
        return -1;
    background_programs().push_back(pid);
    return 0;
}
