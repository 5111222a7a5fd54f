/*
 * Plays the appliance's command-line tools against plain files. run_stand_in loads the scenario
 * afresh for each call, picks the function by name and appends one JSON line about the call. The
 * tools share no memory, only files: eeprom leaves the address that setmymacaddress later reads,
 * and date leaves the offset that the next date call adds to the machine's clock. A write that
 * fails becomes a ToolOutcome with status 1 and a message.
 */
#include "stand_in_tools.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "clock.h"
#include "flash_copy.h"
#include "scenario.h"
#include "state_files.h"
#include "video_service.h"

namespace bench {
namespace {

constexpr const char* kDefaultDateFormat = "%a %b %e %H:%M:%S UTC %Y";

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Without a newline find gives npos, and substr then takes the whole text.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

std::string state_path(const ToolPaths& paths, const char* name) {
    return paths.state_dir + "/" + name;
}

// A missing file counts as 0, so until date first sets it the simulated clock agrees with the
// machine's.
int64_t clock_offset(const ToolPaths& paths) {
    std::string text = read_file_or(state_path(paths, kClockOffsetFile), "0");
    return std::strtoll(text.c_str(), nullptr, 10);
}

ToolOutcome failed_write(const std::string& tool, const std::string& path, int error) {
    return {1, "", tool + ": write " + path + ": " + std::strerror(error) + "\n"};
}

ToolOutcome setmymacaddress(const Scenario& scenario, const ToolPaths& paths) {
    // Without the web folder the tool succeeds and writes nothing, so it never creates that
    // folder.
    if (!is_directory(paths.web_inc) || scenario.setmymacaddress == MacTool::none)
        return {};
    std::string path = paths.web_inc + "/macaddress";
    std::string text;
    // For a kind that is neither none nor write, text stays empty and the file is replaced by an
    // empty one.
    if (scenario.setmymacaddress == MacTool::write) {
        std::string address = first_line(read_file_or(state_path(paths, kEepromFile), ""));
        text = address + "\n";
    }
    int error = write_file_atomically(path, text);
    return error ? failed_write("setmymacaddress", path, error) : ToolOutcome{};
}

ToolOutcome getipaddressfromifconfig(const Scenario& scenario, const ToolPaths& paths) {
    if (!scenario.address_tool_ok)
        return {1, "", "getipaddressfromifconfig: no address on eth0\n"};
    std::string address = first_line(read_file_or(state_path(paths, kApplianceAddressFile), ""));
    std::string path = paths.tmp + "/ipaddress";
    int error = write_file_atomically(path, address + "\n");
    return error ? failed_write("getipaddressfromifconfig", path, error) : ToolOutcome{};
}

ToolOutcome eeprom(const Scenario& scenario, const std::vector<std::string>& argv,
                   const ToolPaths& paths) {
    if (argv.size() != 3 || argv[1] != "-m")
        return {1, "", "usage: eeprom -m ADDRESS\n"};
    // The scenario's failure comes before the write, so the address stored earlier stays.
    if (scenario.eeprom_exit != 0)
        return {scenario.eeprom_exit, "", "eeprom: write to the EEPROM failed\n"};
    std::string path = state_path(paths, kEepromFile);
    int error = write_file_atomically(path, argv[2] + "\n");
    return error ? failed_write("eeprom", path, error) : ToolOutcome{};
}

ToolOutcome date(const Scenario& scenario, const std::vector<std::string>& argv,
                 const ToolPaths& paths, int64_t machine_now) {
    int64_t offset = clock_offset(paths);
    // The extra minute belongs to what is shown and is never stored, so repeated calls do not add
    // it up.
    int64_t shown = machine_now + offset + (scenario.clock_minute_off ? 60 : 0);
    std::vector<std::string> operands;
    for (size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == "-u")
            continue;  // the clock is UTC already
        operands.push_back(argv[i]);
    }
    // rfind from position 0 can match only at the start, so this refuses an operand with a leading
    // '-'.
    if (operands.size() > 1 || (!operands.empty() && operands[0].rfind('-', 0) == 0))
        return {1, "", "usage: date [-u] [[[[[cc]yy]mm]dd]HH]MM[.SS] | +format\n"};
    if (operands.empty())
        return {0, format_utc(kDefaultDateFormat, shown) + "\n", ""};
    const std::string& operand = operands[0];
    if (operand[0] == '+')
        return {0, format_utc(operand.substr(1), shown) + "\n", ""};

    // The operand is applied to the simulated time, without the extra minute. The file then gets
    // the distance from the machine's clock: with machine_now 1000 and a set time of 400 it holds
    // -600, and a call at 1010 works from 410.
    auto set_to = apply_date_argument(operand, machine_now + offset);
    if (!set_to)
        return {1, "", "date: illegal time format\n"};
    std::string path = state_path(paths, kClockOffsetFile);
    int error = write_file_atomically(path, std::to_string(*set_to - machine_now) + "\n");
    if (error)
        return failed_write("date", path, error);
    int64_t shown_after = *set_to + (scenario.clock_minute_off ? 60 : 0);
    return {0, format_utc(kDefaultDateFormat, shown_after) + "\n", ""};
}

// Restarts nothing: it joins argv with spaces, the tool's name included, and leaves that line in
// the state folder.
ToolOutcome reboot(const std::vector<std::string>& argv, const ToolPaths& paths) {
    std::string line;
    for (const auto& arg : argv)
        line += (line.empty() ? "" : " ") + arg;
    std::string path = state_path(paths, kRebootFile);
    int error = append_to_file(path, line + "\n");
    return error ? failed_write("reboot", path, error) : ToolOutcome{};
}

}  // namespace

std::vector<std::string> stand_in_tool_names() {
    return {"setmymacaddress", "getipaddressfromifconfig", "eeprom", "date", "reboot", "vps", "cp"};
}

// Searches the list above, so the two agree by themselves; the branches of run_stand_in have to be
// kept in step by hand.
bool is_stand_in_tool(const std::string& name) {
    for (const auto& known : stand_in_tool_names()) {
        if (name == known)
            return true;
    }
    return false;
}

ToolOutcome run_stand_in(const std::string& name, const std::vector<std::string>& argv,
                         const ToolPaths& paths, int64_t machine_now) {
    ToolOutcome outcome;
    try {
        Scenario scenario = load_scenario(state_path(paths, kScenarioFile));
        if (name == "setmymacaddress") {
            outcome = setmymacaddress(scenario, paths);
        } else if (name == "getipaddressfromifconfig") {
            outcome = getipaddressfromifconfig(scenario, paths);
        } else if (name == "eeprom") {
            outcome = eeprom(scenario, argv, paths);
        } else if (name == "date") {
            outcome = date(scenario, argv, paths, machine_now);
        } else if (name == "reboot") {
            outcome = reboot(argv, paths);
        } else if (name == "vps") {
            outcome = run_video_service(scenario, argv, paths);
        } else if (name == "cp") {
            outcome = run_flash_copy(scenario, argv, paths);
        } else {
            outcome = {127, "", "bench-tool: unknown tool " + name + "\n"};
        }
    } catch (const ScenarioError& error) {
        outcome = {70, "", name + ": the bench's scenario: " + error.what() + "\n"};
    }
    // Built after the tool has run, so it carries the final status, also when the scenario could
    // not be loaded. A detail named like one of these three fields would replace it.
    nlohmann::json record = {{"tool", name}, {"argv", argv}, {"status", outcome.status}};
    for (const auto& [key, value] : outcome.details.items())
        record[key] = value;
    // With the default handler dump throws on an argument that is not valid UTF-8; replace puts a
    // substitute character there instead. The indent of -1 keeps the record on one line.
    std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int error = append_to_file(state_path(paths, kInvocationsFile), line);
    // A call that cannot be recorded adds to err but keeps the tool's own status.
    if (error)
        outcome.err += name + ": record the call: " + std::strerror(error) + "\n";
    return outcome;
}

}  // namespace bench
