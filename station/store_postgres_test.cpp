#include "store_postgres.h"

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

// Every spelling of a password libpq would take (or that would reach its
// error message) is refused, and the refusal never repeats the password.
TEST(PostgresText, AUriHoldingAPasswordIsRefusedInAnySpellingAndOthersAreNot) {
    const char* refused[] = {
        "postgresql://factory:hunter2@db.example/station",
        "postgres://factory:@db.example/station",
        "postgresql://factory:hunter2@[::1]:5432/station",
        "postgresql://factory:hunter2@db1.example,db2.example/station",
        "postgresql://fac?tory:hunter2@db.example/station",
        "postgresql://factory:hunter2@",
        "postgresql://db.example/station?user=factory&password=hunter2",
        "postgresql:///station?password=hunter2&host=/run/postgresql",
        "postgresql://db.example?password=hunter2",
        "postgresql://db.example/station?user=factory&%70assword=hunter2",
        "postgresql://db.example/station?passw%6Frd=hunter2",
        "postgresql://db.example/station?passw%6frd=hunter2",
        "postgresql://db.example/station?%70%61%73%73%77%6f%72%64=hunter2",
        "postgresql://db.example/station?PASSWORD=hunter2",
        "postgresql://db.example/station?Password=hunter2",
        "postgresql://db.example/station?%50ASSWORD=hunter2",
        "postgresql://db.example/station?password%20=hunter2",
        "postgresql://db.example/station?sslpassword=hunter2",
        "postgresql://db.example/station?user=a?password=hunter2",
    };
    for (const char* uri : refused) {
        std::string problem = postgres::uri_problem(uri);
        EXPECT_NE(problem.find("holds a password"), std::string::npos)
            << uri << " is not refused: \"" << problem << "\"";
        EXPECT_EQ(problem.find("hunter2"), std::string::npos) << "the refusal repeats it: " << uri;
    }
    const char* accepted[] = {
        "postgresql://factory@db.example/station",
        "postgresql:///station?host=/run/postgresql",
        "postgresql://db.example:5433/station?sslmode=verify-full&passfile=/etc/diaghost/pgpass",
        "postgresql:///station?service=factory",
        "postgresql://factory@[::1]:5432/station?application_name=password-free",
        "postgresql://db.example/station?require_auth=password",
    };
    for (const char* uri : accepted)
        EXPECT_EQ(postgres::uri_problem(uri), "") << uri;
}

// The server keeps UTF-8 only; the bytes of a unit's text reach it as valid
// UTF-8 and come back as they were, while valid UTF-8 goes unchanged.
TEST(PostgresText, TextsReachTheServerAsUtf8AndComeBackByteForByte) {
    struct Case {
        std::string bytes;
        std::string server;  // what the server keeps
    };
    const std::string ff = "\xf4\x8f\xbf\xbf";  // U+10FFFF: the byte 0xff
    const Case cases[] = {
        {"", ""},
        {"MAC ADDRESS OK", "MAC ADDRESS OK"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbb\xbf",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbb\xbf"},
        {"a\xff", "a" + ff},
        {std::string("a\0b", 3),
         "a\xf4\x8f\xbc\x80"
         "b"},
        {"\x80", "\xf4\x8f\xbe\x80"},
        {"\xc3(", "\xf4\x8f\xbf\x83("},
        {"\xc0\xaf", "\xf4\x8f\xbf\x80\xf4\x8f\xbe\xaf"},
        {"\xed\xa0\x80", "\xf4\x8f\xbf\xad\xf4\x8f\xbe\xa0\xf4\x8f\xbe\x80"},
        {"\xf4\x90\x80\x80", "\xf4\x8f\xbf\xb4\xf4\x8f\xbe\x90\xf4\x8f\xbe\x80\xf4\x8f\xbe\x80"},
        {"\xe2\x82", "\xf4\x8f\xbf\xa2\xf4\x8f\xbe\x82"},
        // A code point of the range that stands for bytes is itself written
        // as its bytes, so that reading cannot take it for one byte.
        {ff, "\xf4\x8f\xbf\xb4\xf4\x8f\xbe\x8f\xf4\x8f\xbe\xbf\xf4\x8f\xbe\xbf"},
        {"\xf4\x8f\xbc\x80", "\xf4\x8f\xbf\xb4\xf4\x8f\xbe\x8f\xf4\x8f\xbe\xbc\xf4\x8f\xbe\x80"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string server = postgres::to_server_text(c.bytes);
        EXPECT_EQ(server, c.server) << "case " << i;
        EXPECT_EQ(postgres::from_server_text(server), c.bytes) << "case " << i;
    }
    // Every byte value, alone and after the start of a sequence, comes back.
    for (int b = 0; b < 256; ++b) {
        for (const std::string& before : {std::string(), std::string("\xf4\x8f"), ff}) {
            const std::string bytes = before + static_cast<char>(b) + "x";
            EXPECT_EQ(postgres::from_server_text(postgres::to_server_text(bytes)), bytes)
                << "byte " << b << " after " << before.size() << " bytes";
        }
    }
}

}  // namespace
}  // namespace station
