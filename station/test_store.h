#pragma once
// Which database the station's tests run on: a SQLite file in the test's
// folder, or, in the run that names a PostgreSQL server (FT_TEST_POSTGRES, the
// file testkit-postgres-fixture writes), a fresh schema of that server per
// test, so that the same behaviour tests cover both stores.

#include <string>

namespace station::testing {

// Whether this run's tests use PostgreSQL.
bool store_is_postgresql();

// A fresh database for one test: FOLDER/NAME.db, or the URI of a new, empty
// schema of the run's PostgreSQL server. Throws std::runtime_error naming what
// failed.
std::string test_store(const std::string& folder, const std::string& name);

}  // namespace station::testing
