#pragma once
// Whole runs of the real program on the bench: ftbench running
// "factorytest-run NAME" in its sandbox against diaghost, timed from start to
// end (bench set-up and teardown included).

#include <string>

namespace lan {

// The programs a bench run needs (the bench itself is the test kit's).
struct BenchPrograms {
    std::string diaghost;
    std::string factorytest_run;
};

// What one bench run came to.
struct BenchRun {
    std::string error;  // empty when the run went as asked (and passed, for lan)
    double seconds = 0;
};

// Runs "factorytest-run test_name" once on the bench against a diaghost with its
// database in folder. For "lan" the station must have been told "ECHO PACKET
// TEST PASSED".
BenchRun run_on_bench(const BenchPrograms& programs, const std::string& test_name,
                      const std::string& folder);

}  // namespace lan
