// The web page's access rules over plain records: tokens from files, Host
// and Origin checks, the token cookie, and the refusal's log line.

#include "web_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "temp_folder.h"
#include "test_names.h"

namespace station {
namespace {

// 23 characters, none of which a cookie would refuse, so it can stand in a cookie header as it is.
constexpr const char* kToken = "s3cret-token-0123456789";

// One request and the decision expected for it. The name serves as the test's name and in failure
// messages.
struct AccessCase {
    std::string name;
    bool with_token;
    std::string method;
    std::string path;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::string cookie;
    int status;               // 200: allowed
    std::string reason_part;  // in the reason when refused
};

// GoogleTest prints a parameter through this operator; without it a failing case would show up as
// a dump of bytes.
std::ostream& operator<<(std::ostream& out, const AccessCase& c) {
    return out << c.name;
}

// Must stay above kAccessCases: objects in one file are initialised in order, and the table copies
// this text while it is being built.
const std::string kRightCookie = std::string("diaghost_token=") + kToken;

const std::vector<AccessCase> kAccessCases = {
    // Without a token: loopback Host names of the listening port only.
    {"page on 127.0.0.1", false, "GET", "/", "127.0.0.1:8080", std::nullopt, "", 200, ""},
    {"events on localhost", false, "GET", "/events", "localhost:8080", std::nullopt, "", 200, ""},
    {"localhost in capitals", false, "GET", "/events", "LocalHost:8080", std::nullopt, "", 200, ""},
    {"events on ::1", false, "GET", "/events", "[::1]:8080", std::nullopt, "", 200, ""},
    {"foreign Host without token", false, "GET", "/events", "evil.example:8080", std::nullopt, "",
     403, "not a loopback name"},
    {"foreign Host on the page itself", false, "GET", "/", "evil.example:8080", std::nullopt, "",
     403, "not a loopback name"},
    {"loopback Host of another port", false, "GET", "/", "127.0.0.1:9090", std::nullopt, "", 403,
     "of port 8080"},
    {"Host without port means 80", false, "GET", "/", "localhost", std::nullopt, "", 403,
     "of port 8080"},
    {"other loopback address", false, "GET", "/", "127.0.0.2:8080", std::nullopt, "", 403,
     "not a loopback name"},
    {"no Host", false, "GET", "/", std::nullopt, std::nullopt, "", 403, "no Host header"},
    {"answer with own Origin", false, "POST", "/api/answer", "127.0.0.1:8080",
     "http://127.0.0.1:8080", "", 200, ""},
    {"answer without Origin", false, "POST", "/api/answer", "127.0.0.1:8080", std::nullopt, "", 403,
     "no Origin header"},
    {"answer with foreign Origin", false, "POST", "/api/answer", "127.0.0.1:8080",
     "http://evil.example", "", 403, "does not match Host"},
    {"answer with Origin of another port", false, "POST", "/api/answer", "127.0.0.1:8080",
     "http://127.0.0.1:9090", "", 403, "does not match Host"},
    {"answer with Origin of another loopback name", false, "POST", "/api/answer", "127.0.0.1:8080",
     "http://localhost:8080", "", 403, "does not match Host"},
    {"answer with null Origin", false, "POST", "/api/answer", "127.0.0.1:8080", "null", "", 403,
     "does not match Host"},
    {"answer with https Origin", false, "POST", "/api/answer", "127.0.0.1:8080",
     "https://127.0.0.1:8080", "", 200, ""},
    {"answer with Origin holding a path", false, "POST", "/api/answer", "127.0.0.1:8080",
     "http://127.0.0.1:8080/x", "", 403, "does not match Host"},
    // With a token: any Host; the cookie on everything but the page, assets and login.
    {"page without cookie", true, "GET", "/", "line7.factory:8080", std::nullopt, "", 200, ""},
    {"script without cookie", true, "GET", "/app.js", "line7.factory:8080", std::nullopt, "", 200,
     ""},
    {"records script without cookie", true, "GET", "/records.js", "line7.factory:8080",
     std::nullopt, "", 200, ""},
    {"events without cookie", true, "GET", "/events", "line7.factory:8080", std::nullopt, "", 401,
     "no token cookie"},
    {"events with wrong token", true, "GET", "/events", "line7.factory:8080", std::nullopt,
     "diaghost_token=s3cret-token-0123456780", 401, "wrong token"},
    {"events with a prefix of the token", true, "GET", "/events", "line7.factory:8080",
     std::nullopt, "diaghost_token=s3cret", 401, "wrong token"},
    {"events with right token", true, "GET", "/events", "line7.factory:8080", std::nullopt,
     kRightCookie, 200, ""},
    {"right token among other cookies", true, "GET", "/api/runs", "line7.factory:8080",
     std::nullopt, "theme=dark; " + kRightCookie + "; lang=en", 200, ""},
    {"stale token cookie before the right one", true, "GET", "/events", "line7.factory:8080",
     std::nullopt, "diaghost_token=old; " + kRightCookie, 200, ""},
    {"token in another cookie's name", true, "GET", "/events", "line7.factory:8080", std::nullopt,
     std::string("x") + kRightCookie, 401, "no token cookie"},
    {"unknown path without cookie", true, "GET", "/etc/passwd", "line7.factory:8080", std::nullopt,
     "", 401, "no token cookie"},
    {"login without cookie", true, "POST", "/login", "line7.factory:8080",
     "http://line7.factory:8080", "", 200, ""},
    {"login without Origin", true, "POST", "/login", "line7.factory:8080", std::nullopt, "", 403,
     "no Origin header"},
    {"login with foreign Origin", true, "POST", "/login", "line7.factory:8080",
     "http://evil.example", "", 403, "does not match Host"},
    {"answer with token and own Origin", true, "POST", "/api/answer", "line7.factory:8080",
     "http://line7.factory:8080", kRightCookie, 200, ""},
    {"answer with token and foreign Origin", true, "POST", "/api/answer", "line7.factory:8080",
     "http://evil.example:8080", kRightCookie, 403, "does not match Host"},
    {"answer with Origin but no cookie", true, "POST", "/api/answer", "line7.factory:8080",
     "http://line7.factory:8080", "", 401, "no token cookie"},
    {"answer on port 80 by default", true, "POST", "/api/answer", "line7.factory",
     "http://line7.factory", kRightCookie, 200, ""},
    {"POST of the page path needs the cookie", true, "POST", "/", "line7.factory:8080",
     "http://line7.factory:8080", "", 401, "no token cookie"},
};

// Runs the table above through one test body, so a new rule needs only a new row.
class AccessTest : public testing::TestWithParam<AccessCase> {};

TEST_P(AccessTest, DecidesAsExpected) {
    const AccessCase& c = GetParam();
    WebAccessPolicy policy;
    policy.port = 8080;
    // Left unset otherwise, which switches check_web_request to its loopback Host rules.
    if (c.with_token)
        policy.token = kToken;
    // Filled by position, so the values must follow the order of the fields in WebRequestFacts.
    WebRequestFacts request{c.method, c.path, c.host, c.origin, c.cookie, "127.0.0.1"};
    const AccessDecision decision = check_web_request(policy, request);
    // Compared for allowed and refused cases alike. The reason is printed because it tells which
    // check a wrongly refused request failed.
    EXPECT_EQ(decision.allowed, c.status == 200) << c.name << ": reason " << decision.reason;
    if (c.status != 200) {
        EXPECT_EQ(decision.status, c.status) << c.name;
        // Looks for a part of the reason only, so the wording around it may change without
        // breaking the case.
        EXPECT_NE(decision.reason.find(c.reason_part), std::string::npos)
            << c.name << ": reason was '" << decision.reason << "'";
        // Holds for each refused case, those with the right cookie and a foreign Origin included:
        // the reason goes to the client and into the log.
        EXPECT_EQ(decision.reason.find(kToken), std::string::npos) << c.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, AccessTest, testing::ValuesIn(kAccessCases),
                         [](const testing::TestParamInfo<AccessCase>& info) {
                             // Test names may not hold spaces or punctuation, which the case names
                             // do, hence the conversion.
                             return testkit::readable_name(info.param.name);
                         });

// Compares the whole line, so its format is fixed here; a change to refusal_log_line has to be
// made in both places.
TEST(RefusalLogLine, NamesRequestAndReasonButNeverTheCookie) {
    // A token is set, so the Host "line7:8080" is not held against the loopback names and the
    // request gets as far as the cookie.
    WebAccessPolicy policy{std::string(kToken), 8080};
    WebRequestFacts request{"GET",
                            "/events",
                            "line7:8080",
                            std::nullopt,
                            "diaghost_token=guessed-token-value-1",
                            "198.51.100.7"};
    const AccessDecision decision = check_web_request(policy, request);
    ASSERT_FALSE(decision.allowed);
    const std::string line = refusal_log_line(request, decision);
    EXPECT_EQ(line, "diaghost: web: refused GET /events from 198.51.100.7: wrong token (401)");
    // The guessed value is looked for by itself, since a near miss in the log could give away most
    // of the real token.
    EXPECT_EQ(line.find("guessed-token-value-1"), std::string::npos);
}

// A request must not be able to start a new log line. The newline is tried in the path and in the
// Host, which reaches the line by way of the reason.
TEST(RefusalLogLine, ShowsControlCharactersEscaped) {
    WebAccessPolicy policy{std::nullopt, 8080};
    // The Host parses as the name "evil\r\n" and port 8080, so it is refused as no loopback name
    // and quoted in the reason with its line break still raw.
    WebRequestFacts request{"GET",      "/x\ndiaghost: forged", "evil\r\n:8080", std::nullopt, "",
                            "127.0.0.1"};
    const AccessDecision decision = check_web_request(policy, request);
    ASSERT_FALSE(decision.allowed);
    const std::string line = refusal_log_line(request, decision);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    // Shows that the newline was replaced and not dropped: byte 0x0a becomes the four characters
    // \x0a, and the text after it stays on the same line.
    EXPECT_NE(line.find("/x\\x0adiaghost: forged"), std::string::npos) << line;
}

struct LoopbackCase {
    std::string text;
    bool loopback;
};

TEST(LoopbackAddress, KnowsLoopbackFromOthers) {
    const std::vector<LoopbackCase> cases = {
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"::1", true},
        {"[::1]", true},
        {"localhost", true},
        {"LOCALHOST", true},
        {"::ffff:127.0.0.1", true},
        {"0.0.0.0", false},
        {"::", false},
        {"198.18.0.1", false},
        {"128.0.0.1", false},
        {"::2", false},
        {"localhost.evil", false},
        {"", false},
        {"127.0.0.1:80", false},
    };
    // The text is printed in quotes so that the empty case can be recognised in a failure.
    for (const auto& c : cases)
        EXPECT_EQ(is_loopback_address(c.text), c.loopback) << "'" << c.text << "'";
}

// Covers a difference in the last character, a missing last character on either side, and empty
// texts. Both orders are tried because the shorter text is padded inside the loop, whichever side
// it is on.
TEST(SameToken, ComparesWholeTexts) {
    EXPECT_TRUE(same_token("abcdefghijklmnop", "abcdefghijklmnop"));
    EXPECT_FALSE(same_token("abcdefghijklmnop", "abcdefghijklmnoq"));
    EXPECT_FALSE(same_token("abcdefghijklmnop", "abcdefghijklmno"));
    EXPECT_FALSE(same_token("abcdefghijklmno", "abcdefghijklmnop"));
    EXPECT_FALSE(same_token("", "a"));
    EXPECT_TRUE(same_token("", ""));
}

TEST(CookieValues, FindsEveryValueOfTheName) {
    // Both values come back in the header's order, and the quotes around the second are removed.
    EXPECT_EQ(cookie_values("a=1; diaghost_token=x; b=2; diaghost_token=\"y\"", "diaghost_token"),
              (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(cookie_values("", "diaghost_token").empty());
    // The name must match as a whole: one cookie has a letter after it, the other a letter before
    // it. There is also no space after the ';', which must still separate the two.
    EXPECT_TRUE(cookie_values("diaghost_tokenx=1;xdiaghost_token=2", "diaghost_token").empty());
    EXPECT_EQ(cookie_values("  diaghost_token=z  ", "diaghost_token"),
              (std::vector<std::string>{"z"}));
}

// Fixes the complete header value, because dropping an attribute would still leave a login that
// works and so go unnoticed.
TEST(TokenCookie, IsHttpOnlyAndStrict) {
    EXPECT_EQ(token_cookie(kToken),
              std::string("diaghost_token=") + kToken + "; HttpOnly; SameSite=Strict; Path=/");
}

// A file's content and mode, and either the token to expect or a part of the error.
struct TokenFileCase {
    std::string name;
    std::string content;
    mode_t mode;
    std::string token;  // expected when error_part is empty
    std::string error_part;
};

std::ostream& operator<<(std::ostream& out, const TokenFileCase& c) {
    return out << c.name;
}

class TokenFileTest : public testing::TestWithParam<TokenFileCase> {};

// Writes the file, sets its mode, then expects either the exact token or an error that names both
// the file and the cause.
TEST_P(TokenFileTest, ReadsOrRefuses) {
    const TokenFileCase& c = GetParam();
    testkit::TempFolder folder{"ft-web-token"};
    const std::string path = folder.path + "/token";
    {
        // The inner block closes the stream, so the content is on disk before it is read back.
        std::ofstream out(path, std::ios::binary);
        out << c.content;
    }
    // The mode is set afterwards because the stream creates the file with a mode that depends on
    // the umask, and because a file of mode 0400 could not be opened for writing again.
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.error_part.empty()) {
        EXPECT_EQ(read_web_token(path), c.token) << c.name;
        return;
    }
    // Caught by hand instead of with EXPECT_THROW, since the message has to be examined as well.
    try {
        const std::string token = read_web_token(path);
        ADD_FAILURE() << c.name << ": took the token '" << token << "'";
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find(path), std::string::npos) << c.name << ": " << what;
        EXPECT_NE(what.find(c.error_part), std::string::npos) << c.name << ": " << what;
    }
}

// "0123456789abcde\n" is 16 bytes but only 15 characters once trimmed, so it is too short. In "two
// lines" the last newline goes and the inner one stays, so it fails as a character no cookie can
// carry. Modes 0604 and 0640 test the bits for others and for group separately.
const std::vector<TokenFileCase> kTokenFileCases = {
    {"plain token", "0123456789abcdef", 0600, "0123456789abcdef", ""},
    {"trailing newline trimmed", "0123456789abcdef\n", 0600, "0123456789abcdef", ""},
    {"trailing CRLF trimmed", "0123456789abcdef\r\n", 0400, "0123456789abcdef", ""},
    {"readable by others", "0123456789abcdef\n", 0604, "", "readable by group or others"},
    {"readable by group", "0123456789abcdef\n", 0640, "", "readable by group or others"},
    {"empty", "", 0600, "", "empty"},
    {"only a newline", "\n", 0600, "", "empty"},
    {"too short", "0123456789abcde\n", 0600, "", "at least 16"},
    {"space inside", "0123456789 abcdef\n", 0600, "", "a cookie cannot carry"},
    {"semicolon inside", "0123456789;abcdef\n", 0600, "", "a cookie cannot carry"},
    {"two lines", "0123456789abcdef\nsecond\n", 0600, "", "a cookie cannot carry"},
};

INSTANTIATE_TEST_SUITE_P(Files, TokenFileTest, testing::ValuesIn(kTokenFileCases),
                         [](const testing::TestParamInfo<TokenFileCase>& info) {
                             return testkit::readable_name(info.param.name);
                         });

// The open itself fails here, so this covers the error taken from errno before any check of the
// file.
TEST(TokenFile, MissingFileIsNamed) {
    testkit::TempFolder folder{"ft-web-token"};
    const std::string path = folder.path + "/absent";
    try {
        read_web_token(path);
        ADD_FAILURE() << "read a token from a missing file";
    } catch (const std::runtime_error& error) {
        const std::string what = error.what();
        EXPECT_NE(what.find(path), std::string::npos) << what;
        EXPECT_NE(what.find("cannot open"), std::string::npos) << what;
    }
}

// A folder can be opened for reading, so it gets past open and has to be caught by the file type.
// That check comes before the one on the mode, so the folder's permissions do not affect the
// result.
TEST(TokenFile, FolderIsRefused) {
    testkit::TempFolder folder{"ft-web-token"};
    try {
        read_web_token(folder.path);
        ADD_FAILURE() << "read a token from a folder";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("not a regular file"), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace station
