#include "system_cases.h"

#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace systemtests {

std::string key_file(const Keys& keys) {
    std::ostringstream text;
    for (const auto& [key, value] : keys)
        text << key << " = " << value << "\n";
    return text.str();
}

std::string key_file(const Keys& base, const Keys& overrides) {
    std::map<std::string, std::string> values(base.begin(), base.end());
    for (const auto& [key, value] : overrides) {
        if (value == "-")
            values.erase(key);
        else
            values[key] = value;
    }
    return key_file(Keys(values.begin(), values.end()));
}

void expect_ended_by_itself(const testkit::BenchRun& run, int exit_status,
                            std::size_t processes_left) {
    EXPECT_EQ(run.bench_exit, exit_status);
    EXPECT_EQ(run.result["exit_status"], exit_status);
    EXPECT_FALSE(run.result.value("timed_out", false));
    EXPECT_EQ(run.result.value("processes_left", nlohmann::json::array()).size(), processes_left)
        << run.result["processes_left"];
}

}  // namespace systemtests
