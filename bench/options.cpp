#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "processor.h"

namespace bench {

std::string usage_text() {
    return "usage: ftbench --scenario FILE [--host \"COMMAND ARGS\"] [--result FILE]\n"
           "               [--second-host \"COMMAND ARGS\" [--third-host \"COMMAND ARGS\"]]\n"
           "               [--time-limit S] [--quiet] [--keep] [--devices seccomp|preload]\n"
           "               [--units N [--start-after TEXT]]\n"
           "               [--emulator " +
           known_emulators() +
           "|none] [--sysroot DIR]\n"
           "               -- PROGRAM [ARG...]\n";
}

// Extraction skips runs of whitespace, so no word is ever empty. Text of blanks only gives an
// empty vector, which parse_options refuses as a missing command.
std::vector<std::string> split_at_blanks(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream stream(text);
    std::string word;
    while (stream >> word)
        words.push_back(word);
    return words;
}

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    size_t i = 0;
    auto value_of = [&](const std::string& name) -> std::string {
        if (i + 1 >= args.size())
            throw UsageError(name + " needs a value");
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--scenario") {
            options.scenario_path = value_of(arg);
        } else if (arg == "--host") {
            options.host_command = split_at_blanks(value_of(arg));
            if (options.host_command.empty())
                throw UsageError("--host needs a command");
        } else if (arg == "--second-host") {
            options.second_host_command = split_at_blanks(value_of(arg));
            if (options.second_host_command.empty())
                throw UsageError("--second-host needs a command");
        } else if (arg == "--third-host") {
            options.third_host_command = split_at_blanks(value_of(arg));
            if (options.third_host_command.empty())
                throw UsageError("--third-host needs a command");
        } else if (arg == "--result") {
            options.result_path = value_of(arg);
        } else if (arg == "--time-limit") {
            std::string text = value_of(arg);
            char* end = nullptr;
            errno = 0;
            long seconds = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno != 0 || seconds < 1 || seconds > 86400)
                throw UsageError("--time-limit: expected seconds from 1 to 86400, not " + text);
            options.time_limit = static_cast<int>(seconds);
        } else if (arg == "--units") {
            std::string text = value_of(arg);
            char* end = nullptr;
            errno = 0;
            long count = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || errno != 0 || count < 1 || count > kMaxUnits)
                throw UsageError("--units: expected a count from 1 to " +
                                 std::to_string(kMaxUnits) + ", not " + text);
            options.units = static_cast<int>(count);
        } else if (arg == "--start-after") {
            options.start_after = value_of(arg);
            if (options.start_after.empty())
                throw UsageError("--start-after needs a text");
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else if (arg == "--devices") {
            std::string kind = value_of(arg);
            if (kind != "seccomp" && kind != "preload")
                throw UsageError("--devices: expected seccomp or preload, not " + kind);
            options.preload = kind == "preload";
        } else if (arg == "--emulator") {
            std::string emulator = value_of(arg);
            const std::string names = "|" + known_emulators() + "|none|";
            if (emulator.empty() || emulator.find('|') != std::string::npos ||
                names.find("|" + emulator + "|") == std::string::npos)
                throw UsageError("--emulator: expected " + known_emulators() + " or none, not " +
                                 emulator);
            options.emulator = emulator;
        } else if (arg == "--sysroot") {
            options.sysroot = value_of(arg);
            if (options.sysroot.empty() || options.sysroot[0] != '/')
                throw UsageError("--sysroot: expected an absolute folder, not \"" +
                                 options.sysroot + "\"");
        } else if (arg == "--keep") {
            options.keep = true;
        } else if (!arg.empty() && arg[0] == '-') {
            throw UsageError("unknown option " + arg);
        } else {
            break;  // the program, without a -- before it
        }
    }
    options.program.assign(args.begin() + static_cast<long>(i), args.end());
    if (options.program.empty())
        throw UsageError("no program given after --");
    if (!options.third_host_command.empty() && options.second_host_command.empty())
        throw UsageError("--third-host needs --second-host (the third station is one more)");
    return options;
}

}  // namespace bench
