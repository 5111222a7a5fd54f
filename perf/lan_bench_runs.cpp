/*
 * Runs one named test through the test kit's bench, times it, and turns each kind of failure it
 * checks for into a message in the returned error. The checks go from the outside in: the bench
 * call, the bench's exit status, its result, the program's own exit status, and for lan what the
 * host printed.
 */
#include "lan_bench_runs.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bench_client.h"

namespace lan {

BenchRun run_on_bench(const BenchPrograms& programs, const std::string& test_name,
                      const std::string& folder) {
    BenchRun run;
    testkit::BenchRequest request;
    request.program = programs.factorytest_run;
    request.program_args = {test_name};
    // The database is named after the test, so lan and version runs sharing a folder keep separate
    // ones.
    request.host = programs.diaghost + " --db " + folder + "/" + test_name +
                   ".db --answer yes --no-records --colour never";
    request.time_limit = 0;
    auto start = std::chrono::steady_clock::now();
    testkit::BenchRun ran;
    try {
        ran = testkit::run_on_bench(request, folder);
    } catch (const std::runtime_error& error) {
        run.error = "ftbench " + test_name + ": " + error.what();
        return run;
    }
    // Taken before the checks below, so a time may be set beside an error; look at error first.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ran.bench_exit != 0) {
        run.error = "ftbench " + test_name + ": exit status " + std::to_string(ran.bench_exit) +
                    ": " + ran.bench_output();
        return run;
    }
    const nlohmann::json& result = ran.result;
    if (!result.is_object()) {
        run.error = "ftbench " + test_name + ": no readable result in " + ran.result_path;
        return run;
    }
    // An absent exit status reads as null, which differs from 0 and so counts as a failure.
    if (result.value("exit_status", nlohmann::json()) != 0) {
        run.error = "factorytest-run " + test_name + ": exit status " +
                    result.value("exit_status", nlohmann::json()).dump();
        return run;
    }
    if (test_name == "lan") {
        std::string said;
        // value() throws on anything but an object, hence the check first.
        if (result.contains("host") && result["host"].is_object())
            said = result["host"].value("stdout", "");
        if (said.find("ECHO PACKET TEST PASSED") == std::string::npos)
            run.error =
                "factorytest-run lan: the station was not told the echo test passed: " + said;
    }
    return run;
}

}  // namespace lan
