/*
 * Joins the build type, fixed at compile time, with the load, read anew at each call, for a
 * printed header or a JSON report beside the caller's figures. The header text and the report take
 * the build type from the same function, so they agree on it.
 */
#include "run_conditions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace figures {

double load_average_value() {
    std::ifstream in("/proc/loadavg");
    double one_minute = 0;
    if (!(in >> one_minute))
        return 0;
    return one_minute;
}

std::string load_average() {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", load_average_value());
    return text;
}

std::string build_type() {
    std::string type = FT_BENCHMARK_BUILD_TYPE;
#ifdef FT_BENCHMARK_SANITIZED
    type += "+sanitizers";
#endif
    return type;
}

std::string build_description() {
    // The pieces join as adjacent literals, so both macros must expand to string literals.
    return build_type() + " (" FT_BENCHMARK_COMPILER ", " FT_BENCHMARK_FLAGS ")";
}

bool write_json_report(const std::string& path, const std::string& benchmark,
                       const nlohmann::json& ratios, const nlohmann::json& figures) {
    nlohmann::json report = {{"benchmark", benchmark},
                             {"build_type", build_type()},
                             {"load_average", load_average_value()},
                             {"ratios", ratios},
                             {"figures", figures}};
    const std::string text = report.dump(2) + "\n";
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "fopen %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // Saved before fclose, which may overwrite errno.
    const int write_error = errno;
    // fclose flushes the buffer, so a full disk may show only here. It stands first in the
    // condition so that the file is closed after a short write too.
    if (std::fclose(out) != 0 || !written) {
        std::fprintf(stderr, "write %s: %s\n", path.c_str(),
                     std::strerror(written ? errno : write_error));
        return false;
    }
    return true;
}

}  // namespace figures
