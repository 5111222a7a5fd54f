/*
 * Turns the end of a run into one JSON object. Facts held in memory are written out first, then
 * the device log under its lock, then what the run folder holds: state files, left-over paths and
 * the screen. For a run of several units, the finished unit objects are stripped of the station
 * parts they share, and those parts are built once more at the top from the same helpers. State
 * files go through tolerant readers, so a missing or malformed one shows up as null, an empty
 * container or a default value instead of stopping the collection.
 */
#include "result.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <sstream>

#include "clock.h"
#include "state_files.h"

namespace bench {
namespace {

nlohmann::json optional_int(const std::optional<int>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string state_file(const RunFolder& folder, const char* name) {
    return folder.state() + "/" + name;
}

// The file holds one JSON value per line. A line that does not parse is skipped, so one broken
// record does not cost the others, and file order is kept.
nlohmann::json tool_calls(const RunFolder& folder) {
    nlohmann::json calls = nlohmann::json::array();
    std::istringstream lines(read_file_or(state_file(folder, kInvocationsFile), ""));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
        if (!call.is_discarded())
            calls.push_back(call);
    }
    return calls;
}

nlohmann::json web_inc_files(const RunFolder& folder) {
    nlohmann::json files = nlohmann::json::object();
    std::error_code error;
    // Passing the error code makes a folder that cannot be opened equal to the end iterator, so
    // the result is then an empty object. Subfolders are not entered.
    for (const auto& entry : std::filesystem::directory_iterator(folder.web_inc(), error)) {
        if (entry.is_regular_file())
            files[entry.path().filename().string()] = read_file_or(entry.path().string(), "");
    }
    return files;
}

// With exceptions switched off, empty or malformed text parses to a discarded value, which the
// fallback replaces. Valid JSON of an unexpected type is returned as it is, so callers that look
// up keys must first test for an object.
nlohmann::json json_file_or(const std::string& path, const nlohmann::json& fallback) {
    nlohmann::json value = nlohmann::json::parse(read_file_or(path, ""), nullptr, false);
    return value.is_discarded() ? fallback : value;
}

nlohmann::json host_facts(const std::optional<HostFacts>& host) {
    if (!host)
        return nullptr;
    return {{"command", host->command},
            {"exit_status", optional_int(host->exit_status)},
            {"signal", optional_int(host->signal)},
            {"stdout", host->stdout_text},
            {"stderr", host->stderr_text}};
}

nlohmann::json bench_facts(const RunFacts& facts) {
    nlohmann::json bench = {{"suffix", facts.suffix},
                            {"station_ns", facts.station_ns},
                            {"station_address", facts.station_address},
                            {"processor", facts.processor},
                            {"emulator", facts.emulator.empty() ? nlohmann::json(nullptr)
                                                                : nlohmann::json(facts.emulator)}};
    // Two bounds apply: stations the run has, and names available for them. A run with one further
    // station gets second_station_ns and second_station_address and no third_ keys.
    for (size_t i = 0; i < facts.further_stations.size() && i < std::size(kFurtherStationKeys);
         ++i) {
        const std::string key = kFurtherStationKeys[i];
        bench[key + "_station_ns"] = facts.further_stations[i].ns;
        bench[key + "_station_address"] = facts.further_stations[i].address;
    }
    return bench;
}

// What the run's stations share: the hosts, the further hosts' screens, the
// LAN faults.
void add_station_facts(const RunFacts& facts, nlohmann::json& result) {
    result["host"] = host_facts(facts.host);
    // Unlike bench_facts(), this goes through the key names and not the stations, so second_host
    // and third_host exist in every result, null when there is no such host. The _screen key is
    // added only beside a real host: with one further host there is a second_screen but no
    // third_screen.
    for (size_t i = 0; i < std::size(kFurtherStationKeys); ++i) {
        const std::string key = kFurtherStationKeys[i];
        const bool present = i < facts.further_stations.size() && facts.further_stations[i].host;
        result[key + "_host"] = present ? host_facts(facts.further_stations[i].host) : nullptr;
        if (present)
            result[key + "_screen"] = screen_text(facts.further_stations[i].screen_file);
    }
    result["lan_faults"] = facts.lan_faults;
}

}  // namespace

// Testing for existence first keeps two cases apart: a screen file that is there but empty gives
// an empty string, a missing one gives null.
nlohmann::json screen_text(const std::string& path) {
    std::error_code no_screen;
    return std::filesystem::exists(path, no_screen) ? nlohmann::json(read_file_or(path, ""))
                                                    : nlohmann::json(nullptr);
}

std::string code_text(uint32_t code) {
    // The text takes 10 characters and the terminating zero, so 16 bytes suffice. Code 0x5 becomes
    // 0x00000005, which keeps the width constant.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", code);
    return text;
}

// A root that cannot be opened gives an empty list, and an error while advancing ends the walk
// with the paths found so far. Links to folders are listed but not entered. The sort is needed
// because directory order is unspecified.
std::vector<std::string> paths_below(const std::string& root) {
    std::vector<std::string> paths;
    std::error_code error;
    std::filesystem::recursive_directory_iterator walk(root, error), end;
    for (; !error && walk != end; walk.increment(error))
        paths.push_back(std::filesystem::relative(walk->path(), root, error).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

ProgramEnd read_program_end(const RunFolder& folder) {
    nlohmann::json status = json_file_or(state_file(folder, kProgramStatusFile), nullptr);
    ProgramEnd end;
    // value() throws on anything but an object, hence this test. Inside, a missing or null field
    // defaults to null, which is not an integer, so the optional stays empty.
    if (status.is_object()) {
        if (status.value("exit_status", nlohmann::json()).is_number_integer())
            end.exit_status = status["exit_status"].get<int>();
        if (status.value("signal", nlohmann::json()).is_number_integer())
            end.signal = status["signal"].get<int>();
    }
    return end;
}

nlohmann::json collect_result(const RunFacts& facts, const ProgramEnd& end, DeviceLog& devices,
                              const RunFolder& folder) {
    nlohmann::json result;
    {
        // The supervisor thread writes to the same log, so the lock covers every read of it and
        // the LED and ioctl entries belong to one moment. It is released before the state files
        // are read.
        std::lock_guard<std::mutex> guard(devices.lock);
        result["bench"] = bench_facts(facts);
        result["bench"]["device_emulation"] = devices.emulation;
        result["bench"]["appliance_ns"] = facts.appliance_ns;
        result["bench"]["appliance_address"] = facts.appliance_address;
        if (!devices.unavailable_reason.empty())
            result["bench"]["device_emulation_problem"] = devices.unavailable_reason;
        result["led_masks_written"] = devices.masks_written;
        result["led_mask"] = devices.led_mask;
        nlohmann::json ioctls = nlohmann::json::array();
        for (const IoctlRecord& record : devices.ioctls) {
            nlohmann::json entry = {{"code", code_text(record.code)},
                                    {"node", record.node},
                                    {"result", optional_int(record.result)}};
            // The error key exists only when there is an error text, whereas result is present in
            // every entry and may be null.
            if (!record.error.empty())
                entry["error"] = record.error;
            ioctls.push_back(entry);
        }
        result["ioctls"] = ioctls;
    }
    result["exit_status"] = optional_int(end.exit_status);
    result["signal"] = optional_int(end.signal);
    // The launcher's count of pids (processes and threads) the run started, its
    // time from the program's fork to its end, and the CPU time used meanwhile.
    nlohmann::json launch = json_file_or(state_file(folder, kProgramStatusFile), nullptr);
    // These values are copied without a type check. The three keys are set even when the report is
    // missing or lacks them, and are then null.
    for (const char* key : {"processes_started", "program_seconds", "program_cpu_seconds"})
        result[key] = launch.is_object() ? launch.value(key, nlohmann::json()) : nlohmann::json();
    result["timed_out"] = facts.timed_out;
    result["interrupted_by"] = facts.interrupted_by.empty() ? nlohmann::json(nullptr)
                                                            : nlohmann::json(facts.interrupted_by);
    result["stdout"] = facts.program_stdout;
    result["stderr"] = facts.program_stderr;
    result["console"] = facts.console;
    result["tools"] = tool_calls(folder);

    std::string eeprom = read_file_or(state_file(folder, kEepromFile), "");
    // Takes the first line without its newline. With no newline, find() returns npos and substr()
    // keeps the whole text.
    result["eeprom_address"] = eeprom.substr(0, eeprom.find('\n'));
    // strtoll() yields 0 for text that does not start with a number, so the clock then equals the
    // machine's. With machine_now 1000 and a file holding 3600, the time reported is that of
    // second 4600.
    long long offset =
        std::strtoll(read_file_or(state_file(folder, kClockOffsetFile), "0").c_str(), nullptr, 10);
    result["clock"] = {{"offset_seconds", offset}, {"now", iso_utc(facts.machine_now + offset)}};
    std::error_code error;
    // The file's presence alone is the signal; its content is not read.
    result["reboot_requested"] = std::filesystem::exists(state_file(folder, kRebootFile), error);
    result["web_inc"] = web_inc_files(folder);
    result["flash_left"] = paths_below(folder.flash());
    result["tmp_left"] = paths_below(folder.tmp());
    result["screen"] =
        screen_text(facts.screen_file.empty() ? folder.screen_file() : facts.screen_file);
    result["processes_left"] =
        json_file_or(state_file(folder, kProcessesLeftFile), nlohmann::json::array());
    add_station_facts(facts, result);
    return result;
}

// Takes the units by value because it edits them and finally moves them into the result.
nlohmann::json combine_unit_results(std::vector<nlohmann::json> units, const RunFacts& facts) {
    nlohmann::json result;
    result["bench"] = bench_facts(facts);
    result["bench"]["units"] = units.size();
    int ended = 0;
    for (nlohmann::json& unit : units) {
        // add_station_facts() puts these keys back once at the top. Erasing a key that a unit
        // lacks, such as third_screen, does nothing.
        for (const char* shared :
             {"host", "second_host", "second_screen", "third_host", "third_screen", "lan_faults"})
            unit.erase(shared);
        // Either value being non-null counts as an end, and exit status 0 is not null. Units
        // ending with status 0, with signal 9 and with neither give units_ended 2 and all_ended
        // false.
        if (!unit.value("exit_status", nlohmann::json()).is_null() ||
            !unit.value("signal", nlohmann::json()).is_null())
            ++ended;
    }
    result["units_ended"] = ended;
    result["all_ended"] = ended == static_cast<int>(units.size());
    result["timed_out"] = facts.timed_out;
    result["interrupted_by"] = facts.interrupted_by.empty() ? nlohmann::json(nullptr)
                                                            : nlohmann::json(facts.interrupted_by);
    // There is no fallback to a run folder as in collect_result(), since the units have one each.
    result["screen"] = screen_text(facts.screen_file);
    add_station_facts(facts, result);
    // Moved last, because the loop and the size comparison above still need the vector.
    result["units"] = std::move(units);
    return result;
}

}  // namespace bench
