#include "run_conditions.h"

#include <cstdio>
#include <fstream>

namespace figures {

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    in >> one_minute;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", one_minute);
    return text;
}

}  // namespace figures
