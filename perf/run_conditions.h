#pragma once
// What the benchmarks that run the bench share around their runs: a scratch
// folder of their own, and the machine's load to print beside the figures.

#include <string>

namespace figures {

// A fresh folder parent/NAME-XXXXXX (path empty when mkdtemp failed), removed
// with all it holds on every way out; not copied.
struct TempFolder {
    std::string path;
    TempFolder(const std::string& parent, const std::string& name);
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
};

// The one-minute load average with one decimal, e.g. "1.4"; "0.0" when
// /proc/loadavg cannot be read.
std::string load_average();

}  // namespace figures
