// factory-run-summary RESULT HOST_LOG: prints the short account of one bench
// run of the factory sequence.

#include <cstdio>
#include <fstream>
#include <string>

#include "run_summary.h"

// Exits with 2 for a wrong number of arguments, 1 when the result cannot be opened or the JSON
// cannot be used, and 0 after printing.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: factory-run-summary RESULT_JSON HOST_LOG\n");
        return 2;
    }
    nlohmann::json result;
    try {
        std::ifstream result_file(argv[1]);
        if (!result_file) {
            std::fprintf(stderr, "factory-run-summary: open %s: cannot read\n", argv[1]);
            return 1;
        }
        // The result is one JSON document, whereas the log below is parsed as one document per
        // line.
        result = nlohmann::json::parse(result_file);
        std::vector<nlohmann::json> host_log;
        std::ifstream log_file(argv[2]);
        std::string line;
        while (std::getline(log_file, line)) {
            if (!line.empty())
                host_log.push_back(nlohmann::json::parse(line));
        }
        // The text is complete before anything is printed, so an exception from summarize_run
        // leaves standard output empty.
        std::fputs(systemtests::summarize_run(result, host_log).c_str(), stdout);
    } catch (const nlohmann::json::exception& error) {
        std::fprintf(stderr, "factory-run-summary: parse: %s\n", error.what());
        return 1;
    }
    return 0;
}
