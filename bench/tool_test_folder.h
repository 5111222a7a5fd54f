#pragma once
// A folder of its own for a stand-in tool's unit test: state (with a
// scenario), web area, /tmp, /var/run and the screen file's folder, removed
// afterwards.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stand_in_tools.h"

namespace bench {

struct ToolTestFolder {
    std::filesystem::path root;
    ToolPaths paths;

    ToolTestFolder();
    ToolTestFolder(const ToolTestFolder&) = delete;
    ToolTestFolder& operator=(const ToolTestFolder&) = delete;
    ~ToolTestFolder();

    // Writes the scenario text (every key, as the bench does) to the state.
    void use_scenario(const std::string& text) const;
    // The recorded calls, one JSON object each.
    std::vector<nlohmann::json> calls() const;
};

}  // namespace bench
