// scripts/factory-run.sh refusing what it cannot run with: each refusal says
// what to set, exits 2 and comes before anything is installed or built.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "posix/process.h"
#include "temp_folder.h"

namespace {

using os::ProcessOutput;
using os::run_process;

const std::string kScript = FACTORY_RUN_SCRIPT;

// The settings the script reads, cleared so that the caller's own cannot
// change a case.
const char* const kSettings[] = {"FACTORY_ANSWER",   "FACTORY_WEB", "FACTORY_WEB_PORT",
                                 "FACTORY_SCENARIO", "FACTORY_CPU", "FACTORY_SHOW_UNIT",
                                 "FACTORY_MAC_POOL", "FACTORY_DB",  "BUILD_DIR"};

struct RefusalCase {
    const char* name;
    std::vector<std::string> settings;  // NAME=VALUE
    std::vector<std::string> said;      // on standard error
};

TEST(FactoryRun, RefusesWhatItCannotRunWithBeforeBuildingAndSaysWhatToSet) {
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: the script refuses to run before any of these checks";
    // Every case but its own also names a processor the script does not know:
    // should its check let it through, that later refusal still stops the
    // script before it builds, and the case fails on the message.
    const std::string backstop = "FACTORY_CPU=none";
    const RefusalCase cases[] = {
        {"no terminal and no answer setting",
         {backstop},
         {"factory-run: no terminal for the operator", "FACTORY_ANSWER=yes or no",
          "with sudo, after it: sudo FACTORY_ANSWER=yes scripts/factory-run.sh", "FACTORY_WEB=1"}},
        {"an answer other than yes or no",
         {"FACTORY_ANSWER=maybe", backstop},
         {"FACTORY_ANSWER must be yes or no, not \"maybe\""}},
        {"a web setting other than 1", {"FACTORY_WEB=2", backstop}, {"FACTORY_WEB must be 1"}},
        {"a web port out of range",
         {"FACTORY_ANSWER=yes", "FACTORY_WEB_PORT=0", backstop},
         {"FACTORY_WEB_PORT must be a port from 1 to 65535, not \"0\""}},
        {"a scenario that is not there",
         {"FACTORY_ANSWER=yes", "FACTORY_SCENARIO=/nonexistent/unit.scenario", backstop},
         {"FACTORY_SCENARIO: no such file: /nonexistent/unit.scenario"}},
    };
    for (const RefusalCase& c : cases) {
        testkit::TempFolder build("ft-factory-run-build");
        std::vector<std::string> argv = {"env"};
        for (const char* setting : kSettings)
            argv.insert(argv.end(), {"-u", setting});
        argv.push_back("BUILD_DIR=" + build.path);
        argv.push_back("FACTORY_DB=" + build.path + "/station.db");
        argv.insert(argv.end(), c.settings.begin(), c.settings.end());
        argv.insert(argv.end(), {"bash", kScript});
        // A session of its own has no controlling terminal: /dev/tty cannot be
        // opened, as under a service or a sudo without one.
        ProcessOutput run = run_process(argv, [] { setsid(); });
        EXPECT_EQ(run.status, 2) << c.name << ":\n" << run.out << run.err;
        for (const std::string& part : c.said)
            EXPECT_NE(run.err.find(part), std::string::npos)
                << c.name << ": standard error lacks \"" << part << "\":\n"
                << run.err;
        EXPECT_EQ(run.err.find("installing what is missing"), std::string::npos)
            << c.name << ": it went on to set up:\n"
            << run.err;
        EXPECT_TRUE(std::filesystem::is_empty(build.path))
            << c.name << ": it wrote into the build folder " << build.path;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

}  // namespace
