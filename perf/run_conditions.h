#pragma once
// What the benchmarks that run the bench share around their runs: the
// machine's load to print beside the figures (their scratch folders are the
// test kit's).

#include <string>

namespace figures {

// The one-minute load average with one decimal, e.g. "1.4"; "0.0" when
// /proc/loadavg cannot be read.
std::string load_average();

}  // namespace figures
