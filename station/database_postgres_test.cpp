#include "database_postgres.h"

#include <gtest/gtest.h>

namespace station {
namespace {

TEST(PostgresText, ParametersAreNumberedForTheServerOutsideQuotesOnly) {
    struct Case {
        const char* sql;
        const char* expected;
        int highest;
    };
    const Case cases[] = {
        {"SELECT 1", "SELECT 1", 0},
        {"WHERE a = ?1 AND b = ?12", "WHERE a = $1 AND b = $12", 12},
        {"VALUES (?2, ?1, ?2)", "VALUES ($2, $1, $2)", 2},
        {"WHERE t = '?1' AND u = ?1", "WHERE t = '?1' AND u = $1", 1},
        {"SELECT \"odd?3\" FROM x WHERE y = ?3", "SELECT \"odd?3\" FROM x WHERE y = $3", 3},
        {"WHERE t = 'it''s ?2' OR u = ?2", "WHERE t = 'it''s ?2' OR u = $2", 2},
        {"SELECT ? FROM x", "SELECT ? FROM x", 0},
    };
    for (const Case& c : cases) {
        int highest = -1;
        EXPECT_EQ(postgres::dollar_parameters(c.sql, highest), c.expected) << c.sql;
        EXPECT_EQ(highest, c.highest) << c.sql;
    }
}

TEST(PostgresText, AUriHoldingAPasswordIsRefusedAndOthersAreNot) {
    const char* refused[] = {
        "postgresql://factory:secret@db.example/station",
        "postgres://factory:@db.example/station",
        "postgresql://db.example/station?user=factory&password=secret",
        "postgresql:///station?password=secret&host=/run/postgresql",
    };
    for (const char* uri : refused) {
        std::string problem = postgres::uri_problem(uri);
        EXPECT_NE(problem.find("holds a password"), std::string::npos) << uri;
        EXPECT_EQ(problem.find("secret"), std::string::npos) << "the refusal repeats it: " << uri;
    }
    const char* accepted[] = {
        "postgresql://factory@db.example/station",
        "postgresql:///station?host=/run/postgresql",
        "postgresql://db.example:5433/station?sslmode=verify-full&passfile=/etc/diaghost/pgpass",
        "postgresql:///station?service=factory",
    };
    for (const char* uri : accepted)
        EXPECT_EQ(postgres::uri_problem(uri), "") << uri;
}

}  // namespace
}  // namespace station
