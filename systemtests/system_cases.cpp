/*
 * Finds the program a test row runs, writes scenario keys as text, and compares what bench runs
 * left behind. The path and the check whether it can run both build on relative_program, so they
 * concern the same file. expect_same_as_native reduces both runs to their datagrams and chosen
 * result fields before comparing, which keeps timing and processor differences out of the verdict.
 * No state is kept between calls.
 */
#include "system_cases.h"

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testkit_programs.h"

namespace systemtests {
namespace {

using nlohmann::json;

// The program's path within a build folder.
std::string relative_program(Program program, bool run_tests) {
    const std::string name = run_tests ? "factorytest-run" : "factorytest";
    // For example, short_waits with run_tests gives "testkit/factorytest-run-shortwaits", and
    // normal without it gives "appliance/factorytest".
    return program == Program::normal ? "appliance/" + name : "testkit/" + name + "-shortwaits";
}

std::string native_program(Program program, bool run_tests) {
    if (run_tests)
        return program == Program::normal ? programs::factorytest_run
                                          : programs::factorytest_run_shortwaits;
    return program == Program::normal ? programs::factorytest : programs::factorytest_shortwaits;
}

// The datagrams the host received, in order, repeats and malformed ones left
// out: where each went and its bytes.
std::vector<json> datagrams(const testkit::BenchRun& run) {
    std::vector<json> sent;
    for (const auto& entry : run.host_log) {
        // A flag missing from an entry counts as false, so an entry with neither flag is kept.
        // Missing bytes become an empty string, which expect_same_as_native refuses in the native
        // run.
        if (!entry.value("duplicate", false) && !entry.value("malformed", false))
            sent.push_back({{"to", entry.value("to", "")}, {"bytes", entry.value("bytes", "")}});
    }
    return sent;
}

// The result's parts that do not depend on the processor or on when it ran.
json comparable(const json& result) {
    json kept = json::object();
    // A field the result lacks is kept as null instead of being left out. Both sides of a
    // comparison therefore have the same keys, and a field present in only one run shows up as a
    // difference.
    for (const char* key : {"exit_status", "signal", "timed_out", "stdout", "stderr", "console",
                            "tools", "led_masks_written", "led_mask", "ioctls", "eeprom_address",
                            "reboot_requested", "web_inc", "flash_left", "tmp_left", "screen"})
        kept[key] = result.value(key, json());
    // The emulator's command line is in a process's; how many there were is not.
    kept["processes_left"] = result.value("processes_left", json::array()).size();
    return kept;
}

}  // namespace

std::string program_path(Processor processor, Program program, bool run_tests) {
    return testkit::program_for(processor, relative_program(program, run_tests),
                                native_program(program, run_tests));
}

std::string why_processor_cannot_run(Processor processor, Program program, bool run_tests) {
    // The device library must be in the same build folder: a folder holding only the program still
    // counts as unable to run.
    return testkit::why_foreign_cannot_run(
        processor, {relative_program(program, run_tests), "bench/libbench-devices.so"});
}

void expect_same_as_native(const testkit::BenchRun& foreign, const testkit::BenchRun& native,
                           bool console_by_timing) {
    // The result is null when the run left no file, and the lookups below need an object. A failed
    // ASSERT leaves only this function; the calling test goes on.
    ASSERT_TRUE(native.result.is_object())
        << "the native run left no result: " << native.bench_stderr;
    // Makes sure the baseline did not itself run as another processor, which would make the
    // comparison meaningless.
    EXPECT_EQ(native.result["bench"]["processor"], "x86_64");
    const std::vector<json> native_datagrams = datagrams(native);
    // Empty bytes in both runs would compare equal and hide a real difference. A run that sent no
    // datagrams at all passes.
    for (const json& datagram : native_datagrams)
        ASSERT_FALSE(datagram["bytes"].get<std::string>().empty()) << "the host logged no bytes";
    EXPECT_EQ(datagrams(foreign), native_datagrams) << "the datagrams differ from the native run's";
    const json foreign_parts = comparable(foreign.result);
    const json native_parts = comparable(native.result);
    // Walking the native side's keys is enough, as comparable gives both sides the same ones.
    // EXPECT lets one run report every field that differs.
    for (const auto& [key, value] : native_parts.items()) {
        if (key == "console" && console_by_timing)
            continue;
        EXPECT_EQ(foreign_parts[key], value) << key << " differs from the native run's";
    }
}

// Works by recursion: arrays keep their length and order, objects lose their time and id keys at
// every depth, and plain values come back unchanged.
json record_without_times(const json& record) {
    if (record.is_array()) {
        json kept = json::array();
        for (const auto& item : record)
            kept.push_back(record_without_times(item));
        return kept;
    }
    if (!record.is_object())
        return record;
    json kept = json::object();
    for (auto item = record.begin(); item != record.end(); ++item) {
        const std::string& key = item.key();
        // The underscore matters: "started_at" is dropped, while "format" stays although it ends
        // in "at". A key must be longer than the ending, so "_ms" alone stays.
        auto ends_with = [&key](const char* end) {
            const std::string tail = end;
            return key.size() > tail.size() &&
                   key.compare(key.size() - tail.size(), tail.size(), tail) == 0;
        };
        const bool time = key == "at" || ends_with("_at") || ends_with("_ms");
        // A dropped key takes its whole value with it, nested objects included.
        if (!time && key != "id")
            kept[key] = record_without_times(item.value());
    }
    return kept;
}

std::string key_file(const Keys& keys) {
    std::ostringstream text;
    // Nothing is escaped, and a key given twice is written twice. The form with overrides goes
    // through a map and so writes a key once.
    for (const auto& [key, value] : keys)
        text << key << " = " << value << "\n";
    return text.str();
}

std::string key_file(const Keys& base, const Keys& overrides) {
    // If base repeats a key, its first value is kept; among the overrides the last one wins. Base
    // a=1, b=2 with overrides b=-, c=3 gives the lines "a = 1" and "c = 3".
    std::map<std::string, std::string> values(base.begin(), base.end());
    for (const auto& [key, value] : overrides) {
        if (value == "-")
            values.erase(key);
        else
            values[key] = value;
    }
    return key_file(Keys(values.begin(), values.end()));
}

void expect_ended_by_itself(const testkit::BenchRun& run, int exit_status,
                            std::size_t processes_left) {
    // The status is checked in two places: as the bench process returned it and as the result file
    // recorded it.
    EXPECT_EQ(run.bench_exit, exit_status);
    EXPECT_EQ(run.result["exit_status"], exit_status);
    EXPECT_FALSE(run.result.value("timed_out", false));
    // A result without this list counts as having no processes left.
    EXPECT_EQ(run.result.value("processes_left", nlohmann::json::array()).size(), processes_left)
        << run.result["processes_left"];
}

}  // namespace systemtests
