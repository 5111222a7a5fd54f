// json-report-check FILE KEY... : exits 0 when FILE is a benchmark's JSON
// report (benchmark, build_type, load_average, ratios, figures) that holds
// every KEY: a plain KEY names a ratio that must be a number above 0, a KEY
// starting with "/" is a JSON pointer into the report (e.g.
// "/figures/analysis_ms/median") that must be a number. Else it says what is
// missing and exits 1 (2 for usage). For the benchmarks' smoke tests.

#include <cstdio>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// The program; main only reports what it throws.
int run_program(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: json-report-check FILE [RATIO_KEY | /JSON/POINTER ...]\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "json-report-check: cannot open %s\n", argv[1]);
        return 1;
    }
    const nlohmann::json report = nlohmann::json::parse(in, nullptr, false);
    if (!report.is_object()) {
        std::fprintf(stderr, "json-report-check: %s is not a JSON object\n", argv[1]);
        return 1;
    }
    int missing = 0;
    for (const char* key : {"benchmark", "build_type", "load_average", "ratios", "figures"}) {
        if (!report.contains(key)) {
            std::fprintf(stderr, "json-report-check: %s has no \"%s\"\n", argv[1], key);
            ++missing;
        }
    }
    const nlohmann::json ratios = report.value("ratios", nlohmann::json::object());
    for (int i = 2; i < argc; ++i) {
        const std::string key = argv[i];
        if (key[0] == '/') {
            const nlohmann::json::json_pointer pointer(key);
            if (!report.contains(pointer) || !report[pointer].is_number()) {
                std::fprintf(stderr, "json-report-check: %s: %s is %s, not a number\n", argv[1],
                             key.c_str(),
                             report.contains(pointer) ? report[pointer].dump().c_str() : "missing");
                ++missing;
            }
            continue;
        }
        if (!ratios.contains(key) || !ratios[key].is_number() || ratios[key].get<double>() <= 0) {
            std::fprintf(stderr, "json-report-check: %s: ratios.%s is %s, not a number above 0\n",
                         argv[1], key.c_str(),
                         ratios.contains(key) ? ratios[key].dump().c_str() : "missing");
            ++missing;
        }
    }
    return missing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run_program(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", "json-report-check", failure.what());
        return 1;
    }
}
