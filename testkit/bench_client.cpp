/*
 * Turns a request into one ftbench command line, runs it to its end and gathers exit status,
 * output, result file and peer log into one value. Scenario and script text become files in the
 * caller's folder first, since the command line carries their paths. The check for root and the
 * needed tools stands apart: run_on_bench does not call it.
 */
#include "bench_client.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "posix/process.h"
#include "testkit_programs.h"
#include "text_file.h"

namespace testkit {
namespace {

// The system folders are added after PATH, so a tool in /usr/sbin is found even when PATH is unset
// or leaves that folder out.
bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    folders += ":/usr/bin:/bin:/usr/sbin:/sbin";
    std::stringstream list(folders);
    std::string folder;
    while (std::getline(list, folder, ':')) {
        if (!folder.empty() && access(folder.append("/").append(name).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// A file that cannot be opened gives an empty list, which is how a run without the scripted peer
// ends up with an empty log.
std::vector<nlohmann::json> read_json_lines(const std::string& path) {
    std::vector<nlohmann::json> lines;
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty())
            continue;
        try {
            lines.push_back(nlohmann::json::parse(line));
        } catch (const nlohmann::json::exception& error) {
            throw std::runtime_error("parse " + path + ": " + error.what());
        }
    }
    return lines;
}

}  // namespace

std::string why_bench_cannot_run(bool lan_faults) {
    if (geteuid() != 0)
        return "the bench needs root (namespaces, mounts, device nodes)";
    if (!on_path("bwrap"))
        return "bwrap (bubblewrap) is not installed";
    if (!on_path("ip"))
        return "ip (iproute2) is not installed";
    if (lan_faults && !on_path("nft"))
        return "nft (nftables) is not installed: the bench needs it for LAN faults";
    return "";
}

BenchRun run_on_bench(const BenchRequest& request, const std::string& folder) {
    BenchRun run;
    run.folder = folder;
    run.result_path = folder + "/result.json";
    const std::string log_path = folder + "/host-log.jsonl";
    // Left in place, files from an earlier run in this folder would be read below as this run's.
    unlink(run.result_path.c_str());
    unlink(log_path.c_str());

    std::vector<std::string> argv = {programs::ftbench, "--quiet", "--result", run.result_path};
    std::string scenario_path = request.scenario_file;
    // scenario_file wins: the text is written only when no file is named.
    if (scenario_path.empty() && request.scenario) {
        scenario_path = folder + "/scenario";
        write_text_file(scenario_path, *request.scenario);
    }
    if (!scenario_path.empty())
        argv.insert(argv.end(), {"--scenario", scenario_path});
    std::string host = request.host;
    if (host.empty() && request.script) {
        const std::string script_path = folder + "/script";
        write_text_file(script_path, *request.script);
        // This is one argument that the bench splits at blanks, so the folder's path must hold
        // none.
        host =
            std::string(programs::bench_peer) + " --script " + script_path + " --log " + log_path;
    }
    if (!host.empty())
        argv.insert(argv.end(), {"--host", host});
    if (request.time_limit > 0)
        argv.insert(argv.end(), {"--time-limit", std::to_string(request.time_limit)});
    // Bench options have to come before the "--"; what follows it is the program and its own
    // arguments.
    argv.insert(argv.end(), request.bench_options.begin(), request.bench_options.end());
    argv.push_back("--");
    argv.push_back(request.program);
    argv.insert(argv.end(), request.program_args.begin(), request.program_args.end());

    const os::ProcessOutput bench = os::run_process(argv);
    run.bench_exit = bench.status;
    run.bench_stdout = bench.out;
    run.bench_stderr = bench.err;
    // A missing result leaves run.result null, and a non-zero bench status is handed back without
    // a throw.
    std::ifstream result_file(run.result_path);
    if (result_file) {
        try {
            run.result = nlohmann::json::parse(result_file);
        } catch (const nlohmann::json::exception& error) {
            throw std::runtime_error("parse " + run.result_path + ": " + error.what());
        }
    }
    run.host_log = read_json_lines(log_path);
    return run;
}

}  // namespace testkit
