/*
 * Builds the request for one timed bench run, passes it to harness::run_bench and reduces the
 * outcome to seconds and an error text. Failures are looked for from the outside in: the bench
 * itself, then the test program's exit status, then, for "lan", what the host printed.
 */
#include "lan_bench_runs.h"

#include <nlohmann/json.hpp>

#include "harness.h"

namespace lan {

BenchRun run_on_bench(const BenchPrograms& programs, const std::string& test_name,
                      const std::string& folder) {
    BenchRun run;
    testkit::BenchRequest request;
    request.program = programs.factorytest_run;
    request.program_args = {test_name};
    // The database is named after the test, so different tests sharing a folder keep separate
    // ones.
    request.host = programs.diaghost + " --db " + folder + "/" + test_name +
                   ".db --answer yes --no-records --colour never";
    request.time_limit = 0;
    const harness::TimedBenchRun ran = harness::run_bench(request, folder);
    run.seconds = ran.seconds;
    if (!ran.problem.empty()) {
        run.error = test_name + ": " + ran.problem;
        return run;
    }
    const nlohmann::json& result = ran.bench.result;
    // A result without exit_status yields null, which differs from 0, so it counts as a failure
    // and is shown as "null".
    if (result.value("exit_status", nlohmann::json()) != 0) {
        run.error = "factorytest-run " + test_name + ": exit status " +
                    result.value("exit_status", nlohmann::json()).dump();
        return run;
    }
    if (test_name == "lan") {
        // Stays empty when the result has no host object, and the search below then reports an
        // error.
        std::string said;
        if (result.contains("host") && result["host"].is_object())
            said = result["host"].value("stdout", "");
        if (said.find("ECHO PACKET TEST PASSED") == std::string::npos)
            run.error =
                "factorytest-run lan: the station was not told the echo test passed: " + said;
    }
    return run;
}

}  // namespace lan
