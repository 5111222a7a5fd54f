// bench-tool: one program for every stand-in appliance tool; the name it is
// called by (the last part of argv[0]) picks the tool, or the first argument
// when it is called as bench-tool.

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "stand_in_tools.h"

namespace {

void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    std::string name = args.empty() ? "" : args[0].substr(args[0].rfind('/') + 1);
    if (name == "bench-tool") {
        args.erase(args.begin());
        name = args.empty() ? "" : args[0];
    }
    if (!bench::is_stand_in_tool(name)) {
        std::fprintf(stderr, "usage: bench-tool TOOL [ARG...], TOOL one of:");
        for (const auto& known : bench::stand_in_tool_names())
            std::fprintf(stderr, " %s", known.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    bench::ToolOutcome outcome = bench::run_stand_in(name, args, bench::ToolPaths{},
                                                     static_cast<int64_t>(std::time(nullptr)));
    write_all(1, outcome.out);
    write_all(2, outcome.err);
    return outcome.status;
}
