#include "run_conditions.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace figures {

TempFolder::TempFolder(const std::string& parent, const std::string& name) {
    std::string pattern = parent + "/" + name + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr)
        path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    if (!path.empty())
        std::filesystem::remove_all(path, ignored);
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    in >> one_minute;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", one_minute);
    return text;
}

}  // namespace figures
