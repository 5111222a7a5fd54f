/*
 * Maps test names to the functions that run them and runs a chosen list from the command line. The
 * table in named_tests serves the listing, the lookup and the usage message, and lookups return
 * pointers into it, which stay valid because it is built once and never changed.
 * factorytest_run_main resolves every name before run_named_tests looks for the host, so one
 * misspelt name stops the whole command before a test has run.
 */
#include "sequence/run_tests.h"

#include <cstdio>

#include "diagnostics/datetest.h"
#include "diagnostics/lantest.h"
#include "diagnostics/ledtest.h"
#include "diagnostics/misctest.h"
#include "hostlink/pktsend.h"
#include "sequence/main.h"
#include "video/vidtest.h"

namespace {

constexpr int kHostBufferSize = 64;
constexpr int kUsageStatus = 2;

}  // namespace

const std::vector<NamedTest>& named_tests() {
    static const std::vector<NamedTest> tests = {
        {"lan", lantest},      {"flash", flash_tests}, {"serial", TestSerialPorts},
        {"reset", reset_test}, {"usb", TestUSBPorts},  {"memory", MemoryTests},
        {"video", vid_test},   {"led", ledtest},       {"version", TestFlashVersion},
        {"date", datetest},    {"mac", SetMacAddr},
    };
    return tests;
}

const NamedTest* find_named_test(const std::string& name) {
    for (const auto& test : named_tests()) {
        if (name == test.name)
            return &test;
    }
    return nullptr;
}

std::vector<const NamedTest*> resolve_test_names(const std::vector<std::string>& names,
                                                 std::string* unknown) {
    std::vector<const NamedTest*> tests;
    for (const auto& name : names) {
        const NamedTest* test = find_named_test(name);
        if (test == nullptr) {
            *unknown = name;
            // Drops the tests already found too: for "lan disk usb" the caller gets no tests and
            // "disk" in *unknown.
            return {};
        }
        tests.push_back(test);
    }
    return tests;
}

int run_named_tests(const std::vector<const NamedTest*>& tests) {
    char buffer[kHostBufferSize];
    if (discover_test_host(buffer, kHostBufferSize) != 0)
        return -1;
    // What a test returns is not looked at, so it neither stops the tests after it nor changes the
    // 0 returned.
    for (const NamedTest* test : tests)
        test->run();
    PostMessageToUser(MSG_END, "---------- End ----------");
    return 0;
}

int factorytest_run_main(int argc, char** argv) {
    if (argc < 2) {
        for (const auto& test : named_tests())
            std::printf("%s\n", test.name);
        return 0;
    }
    std::vector<std::string> names(argv + 1, argv + argc);
    std::string unknown;
    std::vector<const NamedTest*> tests = resolve_test_names(names, &unknown);
    // At least one name was given here, so an empty list can only mean that a name was unknown.
    if (tests.empty()) {
        std::fprintf(stderr, "factorytest-run: unknown test \"%s\"; tests:", unknown.c_str());
        for (const auto& test : named_tests())
            std::fprintf(stderr, " %s", test.name);
        std::fprintf(stderr, "\n");
        return kUsageStatus;
    }
    return run_named_tests(tests);
}
