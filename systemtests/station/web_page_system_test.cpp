// The operator's web page in a real browser on the bench: eight units ask
// their LED question at once, an operator in headless Chromium answers each
// on its tile (by clicking Yes/No or pressing Y/N), looks at a second window,
// reloads, reads the records and the pool, and tries answers the station must
// refuse. With 32 units, all answered by clicks in one pass, the browser
// first checks, while every question waits, that each tile is whole and
// readable in a 1366x768 page that does not scroll, with and without the
// alarm banner. Every unit sends a firmware version made of markup, which the
// page must show as text. The page's verdicts must be the station's records, each
// answer recorded once as the web page's. The browser runs in the station's
// network namespace and talks only to 127.0.0.1 there.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_client.h"
#include "test_support.h"
#include "testkit_programs.h"

namespace station {
namespace {

using namespace station::testing;
using nlohmann::json;
using testkit::why_bench_cannot_run;

const std::string kDiaghost = programs::diaghost;
const std::string kProgram = programs::factorytest;
const std::string kOperatorBrowser = FT_OPERATOR_BROWSER;
const std::string kPython = "/usr/bin/python3";
const std::string kNsenter = "/usr/bin/nsenter";

// Markup the units send as their firmware version (the station expects the
// same text, so the check passes): the page must show it as text.
const std::string kHostileVersion = "<script>alert(1)</script><img src=x onerror=alert(2)>";
constexpr const char* kPool16 = "02:00:5e:00:53:01-02:00:5e:00:53:10";
constexpr const char* kPool48 = "02:00:5e:00:53:01-02:00:5e:00:53:30";
const std::string kLedQuestion = "Are all LED's on?";
const std::string kAnsweredBy = "web page (127.0.0.1)";
const std::string kToken = "web-page-test-token-0123456789";

// Why the browser cannot run here; empty when it can.
std::string why_browser_cannot_run() {
    for (const std::string& path : {std::string("/usr/bin/chromium"),
                                    std::string("/usr/bin/chromedriver"), kPython, kNsenter})
        if (access(path.c_str(), X_OK) != 0)
            return path + " is not installed (scripts/setup.sh installs it)";
    std::string output;
    if (run_process(kPython, {"-c", "import selenium.webdriver"}, output) != 0)
        return "python3-selenium is not installed (scripts/setup.sh installs it): " + output;
    run_process(kDiaghost, {"--help"}, output);
    if (output.find("--web") == std::string::npos)
        return "this diaghost has no --web option";
    return "";
}

struct PageCase {
    const char* name;
    bool token;  // the station has a token: the browser logs in through the form
    int units;
    const char* pool;  // the station's MAC pool: one range of pool_size addresses
    int pool_size;
    // Two answers by the keyboard, a second window and a reload midway; without
    // them every answer is a click, in one pass.
    bool keys_and_reload;
    bool layout;  // the tiles' layout checked while every question waits
};

void PrintTo(const PageCase& c, std::ostream* out) {
    *out << c.name;
}

// The units 198.18.0.2 on.
std::vector<std::string> unit_addresses(int count) {
    std::vector<std::string> units;
    units.reserve(count);
    for (int i = 0; i < count; ++i)
        units.push_back("198.18.0." + std::to_string(i + 2));
    return units;
}

// What the browser does: the answer each unit is given (No to every third,
// two by the keyboard when the case has keys; the last answered after every
// other check) and the steps of the case.
json make_plan(const PageCase& c) {
    json plan;
    plan["units"] = unit_addresses(c.units);
    plan["last_unit"] = unit_addresses(c.units).back();
    plan["token"] = c.token ? json(kToken) : json(nullptr);
    plan["hostile_text"] = kHostileVersion;
    plan["timeout_seconds"] = 200;
    if (c.layout) {
        // The whole of a 1366x768 screen, and what a browser window with its
        // bars leaves of it.
        plan["viewport"] = {{"width", 1366}, {"height", 768}};
        plan["more_viewports"] = json::array({{{"width", 1366}, {"height", 625}}});
    }
    plan["steps"] = {{"second_window", c.keys_and_reload},
                     {"reload", c.keys_and_reload},
                     {"layout", c.layout},
                     {"layout_alarm", c.layout}};
    int i = 0;
    for (const std::string& unit : unit_addresses(c.units)) {
        const bool no = i % 3 == 1;
        const bool key = c.keys_and_reload && (i == 2 || i == 4);
        plan["answers"][unit] = {{"answer", no ? "no" : "yes"}, {"by", key ? "key" : "click"}};
        ++i;
    }
    return plan;
}

// The station's command: a script that leaves its pid (the browser enters its
// network namespace) and becomes diaghost with the web page on.
std::string write_station_script(const std::string& folder, const PageCase& c) {
    std::string command = "exec " + kDiaghost + " --db " + folder + "/station.db" +
                          " --station web-line --mac-pool " + c.pool + " --version '" +
                          kHostileVersion + "' --colour never --web 127.0.0.1:8080";
    if (c.token) {
        const std::string token_path = folder + "/token";
        write_text_file(token_path, kToken + "\n");
        chmod(token_path.c_str(), 0600);
        command += " --web-token-file " + token_path;
    }
    std::string script = folder + "/station.sh";
    write_text_file(script, "echo $$ > " + folder + "/station.pid\n" + command + "\n");
    return script;
}

// Waits for the station's pid file while the bench runs; 0 when the bench
// ended first or it did not come within a minute.
long wait_for_station_pid(const std::string& path, const std::atomic<bool>& bench_done) {
    for (int i = 0; i < 600 && !bench_done; ++i) {
        std::ifstream in(path);
        long pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

bool is_png(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    in.read(head, sizeof head);
    return in.gcount() == 8 && std::string(head, 8) == "\x89PNG\r\n\x1a\n";
}

std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The browser's pictures and what it saw stay in the test's output folder
// (web-page-output/CASE), also when it failed; returns that folder.
std::filesystem::path keep_browser_output(const std::string& browser_folder,
                                          const std::string& case_name) {
    std::filesystem::path kept = std::filesystem::current_path() / "web-page-output" / case_name;
    std::error_code error;
    std::filesystem::remove_all(kept, error);
    std::filesystem::create_directories(kept, error);
    for (const auto& entry : std::filesystem::directory_iterator(browser_folder, error)) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".png" || extension == ".json")
            std::filesystem::copy_file(entry.path(), kept / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing, error);
    }
    return kept;
}

struct WebPage : ::testing::TestWithParam<PageCase> {};

TEST_P(WebPage, OperatorAnswersEveryUnitOnThePageAndThePageShowsTheRecords) {
    std::string why = why_bench_cannot_run(true);
    if (why.empty())
        why = why_browser_cannot_run();
    if (!why.empty())
        GTEST_SKIP() << why;
    const PageCase& c = GetParam();
    TempDir dir;
    const json plan = make_plan(c);
    write_text_file(dir.path + "/plan.json", plan.dump(1));

    testkit::BenchRequest request;
    request.program = kProgram;
    // The first three time requests are lost (each unit sends five): the
    // units that lose one show the version message for a second, the time
    // to their resend.
    request.scenario = "eeprom_address = 00:11:22:33:44:55\nfirmware_version = \"" +
                       kHostileVersion + "\"\ndrop = to_station code:1 first:3\n";
    request.host = "/bin/sh " + write_station_script(dir.path, c);
    request.bench_options = {"--units", std::to_string(c.units)};
    request.time_limit = 240;

    std::atomic<bool> bench_done{false};
    testkit::BenchRun bench;
    std::string bench_error;
    std::thread bench_thread([&] {
        try {
            bench = testkit::run_on_bench(request, dir.path);
        } catch (const std::exception& error) {
            bench_error = error.what();
        }
        bench_done = true;
    });
    const long pid = wait_for_station_pid(dir.path + "/station.pid", bench_done);
    std::string browser_output = "the station never wrote its pid";
    int browser_status = -1;
    if (pid > 0)
        browser_status = run_process(kNsenter,
                                     {"--net=/proc/" + std::to_string(pid) + "/ns/net", kPython,
                                      kOperatorBrowser, "--url", "http://127.0.0.1:8080/", "--out",
                                      dir.path + "/browser", "--plan", dir.path + "/plan.json"},
                                     browser_output);
    bench_thread.join();
    const std::filesystem::path kept = keep_browser_output(dir.path + "/browser", c.name);

    ASSERT_TRUE(bench_error.empty()) << "running the bench failed: " << bench_error;
    const json& result = bench.result;
    ASSERT_FALSE(result.is_null()) << "the bench wrote no result (status " << bench.bench_exit
                                   << "): " << bench.bench_output();
    const std::string host_log =
        result["host"]["stdout"].get<std::string>() + result["host"]["stderr"].get<std::string>();
    ASSERT_EQ(browser_status, 0) << "the browser (" << kOperatorBrowser << ") failed:\n"
                                 << browser_output << "\nthe station's log:\n"
                                 << host_log;
    EXPECT_EQ(result["timed_out"], false) << bench.bench_output();
    ASSERT_EQ(result["units"].size(), static_cast<std::size_t>(c.units)) << bench.bench_output();
    const json seen = json::parse(read_text_file(dir.path + "/browser/seen.json"));

    std::string report;
    ASSERT_EQ(
        run_process(kDiaghost, {"report", "--db", dir.path + "/station.db", "--json", "-"}, report),
        0)
        << report;
    const json runs = json::parse(report);
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(c.units)) << report;
    std::map<std::string, json> run_of;
    for (const json& run : runs)
        run_of[run["unit"].get<std::string>()] = run;

    // Each unit: the verdict its answer calls for, the same on the page, in the
    // records view and in the store; its one question answered once, by the page.
    for (const json& unit : result["units"]) {
        const std::string address = unit["bench"]["appliance_address"].get<std::string>();
        SCOPED_TRACE("unit " + address);
        ASSERT_TRUE(run_of.count(address)) << report;
        const json& run = run_of[address];
        const std::string answer = plan["answers"][address]["answer"].get<std::string>();
        const std::string expected = answer == "yes" ? "PASS" : "FAIL";
        EXPECT_EQ(unit["exit_status"], 0) << unit["stdout"];
        EXPECT_NE(unit["eeprom_address"], "00:11:22:33:44:55") << "the unit was not programmed";
        EXPECT_EQ(run["verdict"], expected) << run.dump(1);
        EXPECT_EQ(seen["verdicts"][address], expected) << seen["verdicts"].dump();
        ASSERT_EQ(run["questions"].size(), 1u) << run.dump(1);
        const json& question = run["questions"][0];
        EXPECT_EQ(question["text"], kLedQuestion);
        EXPECT_EQ(question["answer"], answer == "yes" ? 6 : 7) << question.dump();
        EXPECT_EQ(question["answered_by"], kAnsweredBy) << question.dump();
        const std::string version_ok = "FLASH VERSION STRING OK: " + kHostileVersion;
        bool sent = false;
        for (const json& message : run["messages"])
            sent = sent || message["text"] == version_ok;
        EXPECT_TRUE(sent) << "no \"" << version_ok << "\" in " << run["messages"].dump(1);
        if (address != plan["last_unit"]) {
            bool listed = false;
            for (const json& row : seen["records"])
                listed = listed || (row["unit"] == address && row["verdict"] == expected);
            EXPECT_TRUE(listed) << "the records view lacks " << address << " " << expected << ": "
                                << seen["records"].dump(1);
        }
    }

    // The answers the browser gave: one per unit, by click and by key.
    std::map<std::string, int> by_way;
    ASSERT_EQ(seen["answers"].size(), static_cast<std::size_t>(c.units)) << seen["answers"].dump(1);
    for (const json& given : seen["answers"]) {
        ++by_way[given["by"].get<std::string>()];
        EXPECT_EQ(given["answer"], plan["answers"][given["unit"].get<std::string>()]["answer"])
            << given.dump();
        EXPECT_EQ(given["question"], kLedQuestion) << given.dump();
    }
    const int keys = c.keys_and_reload ? 2 : 0;
    EXPECT_EQ(by_way["key"], keys) << seen["answers"].dump(1);
    EXPECT_EQ(by_way["click"], c.units - keys) << seen["answers"].dump(1);
    if (c.keys_and_reload) {
        EXPECT_EQ(seen["second_window"].size(), static_cast<std::size_t>(c.units))
            << seen["second_window"].dump();
        EXPECT_EQ(seen["after_reload"].size(), static_cast<std::size_t>(c.units))
            << seen["after_reload"].dump();
    }

    // Every tile whole and readable with every question waiting, with and
    // without the alarm banner (which the browser sets on the page as the
    // station's header would); the browser fails on any problem it finds.
    if (c.layout) {
        const std::pair<const char*, int> layouts[] = {{"plain", 768},
                                                       {"with_alarm", 768},
                                                       {"plain 1366x625", 625},
                                                       {"with_alarm 1366x625", 625}};
        for (const auto& [layout, height] : layouts) {
            const json& seen_layout = seen["layout"][layout];
            EXPECT_EQ(seen_layout["tiles"], c.units) << layout << ": " << seen_layout.dump(1);
            EXPECT_TRUE(seen_layout["problems"].empty()) << layout << ": " << seen_layout.dump(1);
            EXPECT_EQ(seen_layout["viewport"], json({{"width", 1366}, {"height", height}}))
                << layout << ": " << seen_layout.dump(1);
            EXPECT_GE(seen_layout["smallest_font"]["unit"], 12) << seen_layout.dump(1);
            EXPECT_GE(seen_layout["smallest_font"]["verdict"], 12) << seen_layout.dump(1);
            EXPECT_EQ(seen_layout["alarm_shown"], std::string(layout).rfind("with_alarm", 0) == 0)
                << seen_layout.dump(1);
        }
        EXPECT_TRUE(is_png(dir.path + "/browser/tiles-alarm.png")) << "no tiles-alarm.png";
    }

    // The markup stayed text: on a tile, in the run's details, nowhere an element.
    EXPECT_FALSE(seen["hostile"]["tiles_showing"].empty()) << seen["hostile"].dump();
    EXPECT_TRUE(seen["hostile"]["elements"].empty()) << seen["hostile"].dump();
    EXPECT_TRUE(seen["alerts"].empty()) << seen["alerts"].dump();
    EXPECT_EQ(seen["details"]["hostile_literal"], true) << seen["details"].dump();

    // The refusals, as the browser saw them and the station logged them.
    std::map<std::string, int> refusals = {
        {"foreign_origin", 403}, {"no_origin", 403}, {"answered_again", 409}};
    if (c.token) {
        refusals["no_token"] = 401;
        refusals["wrong_token"] = 401;
    } else {
        refusals["foreign_host"] = 403;
    }
    for (const auto& [name, status] : refusals)
        EXPECT_EQ(seen["refusals"][name]["status"], status) << name << ": " << seen["refusals"];
    EXPECT_NE(host_log.find("diaghost: web: refused POST /api/answer from 127.0.0.1"),
              std::string::npos)
        << host_log;
    if (c.token) {
        EXPECT_EQ(host_log.find(kToken), std::string::npos) << "the token is in the log";
    }

    // The pool, seen while the last unit still waited on its question.
    const json& pool = seen["pool"];
    EXPECT_EQ(lower(pool["ranges"].get<std::string>()), c.pool) << pool.dump();
    EXPECT_EQ(pool["programmed"], std::to_string(c.units - 1)) << pool.dump();
    EXPECT_EQ(pool["offered"], "0") << pool.dump();
    EXPECT_EQ(pool["failed"], "0") << pool.dump();
    EXPECT_EQ(pool["free"], std::to_string(c.pool_size - c.units + 1)) << pool.dump();
    // The report downloaded then: the runs ended by then, and perhaps the open one.
    EXPECT_GE(seen["downloads"]["report_runs"], c.units - 1) << seen["downloads"].dump();
    EXPECT_LE(seen["downloads"]["report_runs"], c.units) << seen["downloads"].dump();

    const std::string tiles_png = dir.path + "/browser/tiles.png";
    EXPECT_TRUE(is_png(tiles_png)) << tiles_png << " is not a PNG";
    // FT_WEB_PAGE_PICTURE=PATH: a copy of it there (the picture of the page in
    // the README, with eight units).
    const char* picture = std::getenv("FT_WEB_PAGE_PICTURE");
    if (picture != nullptr && !c.layout) {
        std::ifstream from(tiles_png, std::ios::binary);
        std::ofstream to(picture, std::ios::binary | std::ios::trunc);
        to << from.rdbuf();
        EXPECT_TRUE(to.good()) << "FT_WEB_PAGE_PICTURE: cannot write " << picture;
    }
    EXPECT_TRUE(is_png((kept / "tiles.png").string())) << "not kept in " << kept;
    std::cout << "the page with every question waiting: " << (kept / "tiles.png").string() << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Bench, WebPage,
    ::testing::Values(PageCase{"loopback_without_token", false, 8, kPool16, 16, true, false},
                      PageCase{"with_token", true, 8, kPool16, 16, true, false},
                      PageCase{"thirty_two_units", false, 32, kPool48, 48, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace station
