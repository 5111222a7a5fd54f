#pragma once
// Running appliance tests one by one by name, as the repair bench does: the
// host is discovered as the factory sequence does, the named tests run in the
// order given, and the end marker is posted.

#include <string>
#include <vector>

// One test the bench can name.
struct NamedTest {
    const char* name;
    int (*run)();
};

// Every test by name, in the order they are listed to the user.
const std::vector<NamedTest>& named_tests();

// The test called name, or nullptr when there is none.
const NamedTest* find_named_test(const std::string& name);

// Looks up every name. Returns the tests in the order given, or an empty list
// with *unknown set to the first name that is not a test.
std::vector<const NamedTest*> resolve_test_names(const std::vector<std::string>& names,
                                                 std::string* unknown);

// Discovers the host, runs tests in order and posts "---------- End ----------"
// with MSG_END. Returns 0, or -1 when the host cannot be found.
int run_named_tests(const std::vector<const NamedTest*>& tests);

// The factorytest-run program: with no name, prints the names one a line (0); with an
// unknown name, says so before anything is sent (2); else runs the tests (0,
// or 255 when the host cannot be found).
int factorytest_run_main(int argc, char** argv);
