/*
 * Chooses the store from FT_TEST_POSTGRES: unset or empty means a SQLite path, otherwise the named
 * file's first line yields a server URI, a reason to skip, or an error. The global environment
 * reads that file before the tests run, so a missing server shows there; test_store reads it again
 * and creates a schema for its caller.
 */
#include "test_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "database.h"

namespace station::testing {

namespace {

const char* fixture_file() {
    const char* path = std::getenv("FT_TEST_POSTGRES");
    return path && *path ? path : nullptr;
}

// The server's URI from the fixture's file; the reason when there is none.
std::string server_uri(std::string& skip_reason) {
    std::ifstream in(fixture_file());
    std::stringstream text;
    text << in.rdbuf();
    std::string contents = text.str();
    std::string first = contents.substr(0, contents.find('\n'));
    if (first.rfind("uri ", 0) == 0)
        return first.substr(4);
    if (first.rfind("skip ", 0) == 0) {
        skip_reason = first.substr(5);
        return {};
    }
    throw std::runtime_error(
        std::string("FT_TEST_POSTGRES=") + fixture_file() + ": no server there (" +
        (contents.empty() ? "missing or empty" : first) + "); its fixture test starts it");
}

// Skips every test of the run when the run asks for PostgreSQL and the
// machine has none; fails them when the server that should be there is not.
struct StoreEnvironment : ::testing::Environment {
    void SetUp() override {
        if (!fixture_file())
            return;
        std::string reason;
        std::string uri;
        try {
            uri = server_uri(reason);
        } catch (const std::exception& error) {
            FAIL() << error.what();
        }
        if (uri.empty())
            GTEST_SKIP() << "no PostgreSQL server here: " << reason;
    }
};

// Registering during static initialisation puts the environment in place before the tests run;
// gtest takes ownership of the object, so it is not deleted here.
[[maybe_unused]] ::testing::Environment* const store_environment =
    ::testing::AddGlobalTestEnvironment(new StoreEnvironment);

}  // namespace

bool store_is_postgresql() {
    return fixture_file() != nullptr;
}

std::string test_store(const std::string& folder, const std::string& name) {
    if (!store_is_postgresql())
        return folder + "/" + name + ".db";
    std::string reason;
    const std::string uri = server_uri(reason);
    if (uri.empty())
        throw std::runtime_error("no PostgreSQL server here: " + reason);
    static std::atomic<int> made{0};
    std::mt19937 random(std::random_device{}());
    // The process id keeps apart processes running side by side, the counter calls within one, and
    // the random part helps when a process id comes round again. A second call with the same name
    // gives another schema, so a test must keep its URI.
    const std::string schema = "t" + std::to_string(getpid()) + "_" + std::to_string(++made) + "_" +
                               std::to_string(random() % 1000000);
    {
        Database db = open_store(uri, false);
        exec_sql(db, "CREATE SCHEMA " + schema);
    }
    // %3D is an encoded equals sign; connections opened with this URI start with the new schema as
    // their search path.
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema;
}

}  // namespace station::testing
