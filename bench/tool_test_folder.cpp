/*
 * Builds a tool's folders under one temporary root and puts a scenario in the state folder, so a
 * test can run a tool there and read back the calls it recorded.
 */
#include "tool_test_folder.h"

#include <sstream>

#include "scenario.h"
#include "state_files.h"

namespace bench {

ToolTestFolder::ToolTestFolder() {
    paths.state_dir = (root / "state").string();
    paths.web_inc = (root / "web-inc").string();
    paths.tmp = (root / "tmp").string();
    paths.var_run = (root / "var-run").string();
    paths.screen_file = (root / "screen" / "bars").string();
    for (const auto& dir :
         {paths.state_dir, paths.web_inc, paths.tmp, paths.var_run, (root / "screen").string()})
        std::filesystem::create_directories(dir);
    // Comes after the folders are made, because it writes into state_dir.
    use_scenario("");
}

void ToolTestFolder::use_scenario(const std::string& text) const {
    write_file_atomically(paths.state_dir + "/" + kScenarioFile,
                          format_scenario(parse_scenario(text)));
}

std::vector<nlohmann::json> ToolTestFolder::calls() const {
    std::vector<nlohmann::json> lines;
    std::istringstream text(read_file_or(paths.state_dir + "/" + kInvocationsFile, ""));
    std::string line;
    // One line is one JSON value; parse throws on a line that is not valid JSON.
    while (std::getline(text, line))
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

}  // namespace bench
