#include "lan_bench_runs.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/command.h"

namespace lan {

BenchRun run_on_bench(const BenchPrograms& programs, const std::string& test_name,
                      const std::string& folder) {
    BenchRun run;
    const std::string result_path = folder + "/" + test_name + "-result.json";
    const std::string host = programs.diaghost + " --db " + folder + "/" + test_name +
                             ".db --answer yes --no-records --colour never";
    std::vector<std::string> argv = {
        programs.ftbench,         "--quiet", "--result", result_path, "--host", host, "--",
        programs.factorytest_run, test_name};
    auto start = std::chrono::steady_clock::now();
    bench::CommandResult ran = bench::run_command(argv);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (ran.status != 0) {
        run.error = "ftbench " + test_name + ": exit status " + std::to_string(ran.status) + ": " +
                    ran.output;
        return run;
    }
    std::ifstream file(result_path);
    nlohmann::json result = nlohmann::json::parse(file, nullptr, false);
    std::remove(result_path.c_str());
    if (result.is_discarded() || !result.is_object()) {
        run.error = "ftbench " + test_name + ": no readable result in " + result_path;
        return run;
    }
    if (result.value("exit_status", nlohmann::json()) != 0) {
        run.error = "factorytest-run " + test_name + ": exit status " +
                    result.value("exit_status", nlohmann::json()).dump();
        return run;
    }
    if (test_name == "lan") {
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
