// The report every benchmark writes with --json: what a reader of the file
// finds, and a write that cannot be completed reported as such.

#include "run_conditions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "temp_folder.h"

namespace {

// Reads the report back from disk and parses it, so the check covers the bytes written and not
// just the JSON object in memory.
TEST(JsonReport, HoldsNameBuildLoadRatiosAndFigures) {
    testkit::TempFolder folder("json-report");
    const std::string path = folder.path + "/report.json";
    ASSERT_TRUE(figures::write_json_report(path, "video", {{"analysis_over_streamed_read", 1.25}},
                                           {{"analysis_ms", {{"median", 20.5}}}}));
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json report = nlohmann::json::parse(text.str());
    EXPECT_EQ(report["benchmark"], "video") << text.str();
    EXPECT_EQ(report["build_type"], figures::build_type()) << text.str();
    // The comparison above would also hold if both build types were empty.
    EXPECT_FALSE(report["build_type"].get<std::string>().empty()) << text.str();
    // The load changes between readings, so only its type is checked; the 0 of an unreadable load
    // passes too.
    EXPECT_TRUE(report["load_average"].is_number()) << text.str();
    EXPECT_DOUBLE_EQ(report["ratios"]["analysis_over_streamed_read"].get<double>(), 1.25);
    EXPECT_DOUBLE_EQ(report["figures"]["analysis_ms"]["median"].get<double>(), 20.5);
}

TEST(JsonReport, FailsWhenTheFileCannotBeWrittenWhole) {
    // The first path fails in fopen, as its folder is missing. /dev/full opens but refuses data
    // with a "no space" error, which a report this small normally meets only when fclose flushes
    // it.
    const char* places[] = {"/nonexistent-folder/report.json", "/dev/full"};
    for (const char* place : places) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(figures::write_json_report(place, "memory", nlohmann::json::object(),
                                                nlohmann::json::object()))
            << place;
        // Ends the capture before the next round starts another, as only one may be active at a
        // time. Both failure messages hold the path, so one check serves both places.
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(place), std::string::npos) << place << ": " << said;
    }
}

}  // namespace
