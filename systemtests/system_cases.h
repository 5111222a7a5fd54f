#pragma once
// What the appliance's system tests share: the key files of the bench's
// scenario and the scripted host, the two builds of a program, the end marker
// and the checks every run that ends by itself passes.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bench_client.h"
#include "foreign_builds.h"
#include "host_view.h"

namespace systemtests {

// The kit's bench client, as every system test of the appliance runs it.
using testkit::BenchRequest;
using testkit::BenchRun;
using testkit::run_on_bench;
using testkit::why_bench_cannot_run;

// Skips the test, saying why, where the bench cannot run.
#define SKIP_UNLESS_THE_BENCH_CAN_RUN()                     \
    do {                                                    \
        const std::string why_not = why_bench_cannot_run(); \
        if (!why_not.empty())                               \
            GTEST_SKIP() << why_not;                        \
    } while (0)

// Keys of a scenario or a script with their values, in order.
using Keys = std::vector<std::pair<std::string, std::string>>;

// The keys as a key file: one "key = value" line each, in order.
std::string key_file(const Keys& keys);

// base's keys with the overrides put over them, sorted by key; a value of "-"
// drops the key.
std::string key_file(const Keys& base, const Keys& overrides);

// Which build of a program a case runs: as shipped, or with the host link's
// short waits (for hosts that never answer).
enum class Program { normal, short_waits };

// The processor a row's program is built for: the native build's, or a
// cross build's run by the bench under qemu-user.
using testkit::Processor;

// The path of the program in the row's build: factorytest (run_tests false)
// or factorytest-run, as shipped or with short waits; empty when the foreign
// build folder is not named.
std::string program_path(Processor processor, Program program, bool run_tests);

// Skips the test, saying why, when the row's foreign build cannot run here.
#define SKIP_UNLESS_THE_PROCESSOR_CAN_RUN(processor, program, run_tests) \
    do {                                                                 \
        const std::string why_foreign_not =                              \
            why_processor_cannot_run(processor, program, run_tests);     \
        if (!why_foreign_not.empty())                                    \
            GTEST_SKIP() << why_foreign_not;                             \
    } while (0)

// Empty when the row's program can run here; otherwise why not.
std::string why_processor_cannot_run(Processor processor, Program program, bool run_tests);

// A row's test name: the case's name, the same for every processor (the
// instantiation names the processor).
template <typename Case>
std::string row_name(const testing::TestParamInfo<std::tuple<Case, Processor>>& info) {
    return std::get<0>(info.param).name;
}

// What the run of a program built for another processor must show as the
// native build's run of the same case did: the same datagrams to the host,
// byte for byte and in order (repeats left out: the waits decide them), the
// same output, console, tools, device requests, EEPROM, files and reboot.
// With console_by_timing the console is left out: how much of it there is
// depends on when the loop-back plug's echo is read, natively too (the row's
// own check says what it must hold).
void expect_same_as_native(const testkit::BenchRun& foreign, const testkit::BenchRun& native,
                           bool console_by_timing = false);

// A station's record without what depends on when it ran and how fast
// (times, waits in milliseconds, ids).
nlohmann::json record_without_times(const nlohmann::json& record);

// The message every run of the tests posts last.
inline const HostMessage kEnd = {2, "---------- End ----------", false};

// The program ended by itself with exit_status, the bench with it, and
// processes_left of its processes were still running then.
void expect_ended_by_itself(const testkit::BenchRun& run, int exit_status,
                            std::size_t processes_left = 0);

// A case's name as its test's name (for cases with a name member).
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

}  // namespace systemtests
