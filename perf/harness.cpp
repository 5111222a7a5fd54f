/*
 * Turns a command line into filled variables and a body's outcome into an exit status, and gives
 * the benchmarks their repeated runs, timed bench runs and report pieces. Each option maker
 * returns a closure that writes through the caller's pointer, so the variable behind it must still
 * exist when main_of parses. main_of reads the options first, checks for root next and calls the
 * body last, so the body sees final values. Refused options travel as UsageError up to main_of,
 * while run_bench puts a std::runtime_error from the bench into its result instead.
 */
#include "harness.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "run_conditions.h"

namespace harness {
namespace {

std::string usage_of(const Program& program) {
    if (!program.usage.empty())
        return program.usage;
    std::string usage;
    for (const Option& option : program.options) {
        // Options "--mib" with "N" and "--quick" without a value come out as "[--mib N]
        // [--quick]".
        usage += usage.empty() ? "[" : " [";
        usage += option.name;
        if (!option.value.empty())
            usage += " " + option.value;
        usage += "]";
    }
    return usage;
}

// Takes argv into the options; throws UsageError naming what it cannot take.
void parse(const Program& program, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // For a program that takes no command, "--" falls through to the lookup below and is
        // refused like another unknown word. When "--" comes last, the command is assigned an
        // empty list.
        if (name == "--" && program.command != nullptr) {
            program.command->assign(argv + i + 1, argv + argc);
            return;
        }
        const Option* found = nullptr;
        for (const Option& option : program.options) {
            if (option.name == name)
                found = &option;
        }
        if (found == nullptr)
            throw UsageError("unknown option " + name);
        if (found->value.empty()) {
            found->take("");
            continue;
        }
        if (i + 1 >= argc)
            throw UsageError(name + " needs a value: " + found->value);
        // The next word is the value whatever it looks like: "--json --quick" stores "--quick" as
        // the file and sets no flag.
        const std::string value = argv[++i];
        if (!found->take(value)) {
            std::string why = name;
            why += " does not take ";
            why += value;
            throw UsageError(why);
        }
    }
}

}  // namespace

Option number(const std::string& name, long low, long high, int* out) {
    // Captured by copy, since the closure is called after this function's parameters are gone. The
    // number is parsed into a local long first, so *out keeps its default when the text is
    // refused; low and high must lie within int for the cast to keep the value.
    return {name, "N", [=](const std::string& text) {
                long value = 0;
                if (!figures::parse_number(text.c_str(), low, high, &value))
                    return false;
                *out = static_cast<int>(value);
                return true;
            }};
}

Option number(const std::string& name, long low, long high, long* out) {
    return {name, "N", [=](const std::string& text) {
                return figures::parse_number(text.c_str(), low, high, out);
            }};
}

Option text(const std::string& name, const std::string& value, std::string* out) {
    return {name, value, [=](const std::string& text) {
                *out = text;
                return !text.empty();
            }};
}

Option flag(const std::string& name, bool* out) {
    return {name, "", [=](const std::string&) {
                *out = true;
                return true;
            }};
}

Option json_report(std::string* out) {
    return text("--json", "FILE", out);
}

int main_of(const Program& program, int argc, char** argv, const std::function<int()>& body) {
    const char* name = program.name.c_str();
    // Answered before parsing and the root check, so help works for every user. Beside other
    // arguments "--help" is looked up like any option.
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::printf("usage: %s %s\n", name, usage_of(program).c_str());
        return 0;
    }
    // UsageError derives from std::runtime_error, so its handler has to stand before the general
    // one; the other way round a usage mistake would exit 1.
    try {
        parse(program, argc, argv);
        // Checked after parsing, so a wrong option gives the usage status even without root.
        if (program.needs_root && geteuid() != 0) {
            std::fprintf(stderr, "%s: needs root (the bench makes namespaces); skipped\n", name);
            return kSkipStatus;
        }
        return body();
    } catch (const UsageError& wrong) {
        std::fprintf(stderr, "%s: %s\nusage: %s %s\n", name, wrong.what(), name,
                     usage_of(program).c_str());
        return kUsageStatus;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s: %s\n", name, failure.what());
        return 1;
    }
}

bool alternating(int runs, int ways, const std::function<bool(int run, int way)>& measure) {
    for (int run = 0; run < runs; ++run) {
        for (int k = 0; k < ways; ++k) {
            // With 3 ways, run 0 goes 0, 1, 2, run 1 goes 1, 2, 0 and run 2 goes 2, 0, 1.
            if (!measure(run, (run + k) % ways))
                return false;
        }
    }
    return true;
}

TimedBenchRun run_bench(const testkit::BenchRequest& request, const std::string& folder) {
    TimedBenchRun run;
    const auto started = std::chrono::steady_clock::now();
    try {
        run.bench = testkit::run_on_bench(request, folder);
    } catch (const std::runtime_error& error) {
        run.problem = std::string("ftbench: ") + error.what();
        // seconds stays 0 here; a run that came back with a failing exit status still has its
        // time.
        return run;
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (run.bench.bench_exit != 0)
        run.problem = "ftbench: exit status " + std::to_string(run.bench.bench_exit) + ": " +
                      run.bench.bench_output();
    else if (!run.bench.result.is_object())
        run.problem = "ftbench: no readable result in " + run.bench.result_path;
    return run;
}

nlohmann::json spread_json(const figures::Spread& spread) {
    return {{"min", spread.low}, {"median", spread.median}, {"max", spread.high}};
}

nlohmann::json spread_json(const std::vector<double>& values) {
    return spread_json(figures::spread_of(values));
}

std::string conditions() {
    return "build " + figures::build_description() + "; " +
           std::to_string(std::thread::hardware_concurrency()) + " CPUs; load average " +
           figures::load_average();
}

}  // namespace harness
