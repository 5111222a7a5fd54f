/*
 * Decides whether a web request may be served and prepares what that decision needs.
 * read_web_token takes the token from its file and accepts it only in a form that fits a cookie
 * unescaped, which is what lets token_cookie paste it in as it is. check_web_request then parses
 * Host and Origin into name and port pairs it can compare, splits the cookie header, and weighs
 * the values it finds against the token. The outcome is a plain AccessDecision, which
 * refusal_log_line turns into one escaped line. No state is kept between calls.
 */
#include "web_access.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "options.h"
#include "posix/unique_fd.h"

namespace station {

namespace {

// The minimum is applied after the line ending is trimmed. Its number is repeated as text in the
// error message, so both must change together.
constexpr std::size_t kShortestToken = 16;
// Checked while reading, so a wrong file is given up early: with 512-byte reads at most 4096 + 512
// = 4608 bytes are held.
constexpr std::size_t kLongestToken = 4096;

std::runtime_error token_error(const std::string& path, const std::string& what) {
    return std::runtime_error("web token file " + path + ": " + what);
}

// RFC 6265 cookie-octet: printable ASCII but space, '"', ',', ';' and '\\'.
bool is_cookie_octet(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\';
}

std::string lower(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 0x7f may be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim_spaces(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    // Text of blanks only has no first position; passing npos on to substr would throw.
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A Host header's (or an Origin's authority's) name and port, the name in
// lower case, IPv6 literals with their brackets; nothing when malformed.
struct HostPort {
    std::string name;
    unsigned port = 0;
};

// "LocalHost:8080" gives {"localhost", 8080} and "[::1]" gives {"[::1]", default_port}. A bare
// "::1" is refused, because its first colon leaves the name empty.
std::optional<HostPort> parse_host_port(const std::string& text, unsigned default_port) {
    HostPort parsed;
    std::string rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        parsed.name = lower(text.substr(0, close + 1));
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        // Without a colon, substr(0, npos) takes the whole text as the name.
        parsed.name = lower(text.substr(0, colon));
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    if (parsed.name.empty())
        return std::nullopt;
    if (rest.empty()) {
        parsed.port = default_port;
        return parsed;
    }
    // At most a colon and five digits pass, so the sum below reaches 99999 at most and cannot
    // overflow before the range check.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6)
        return std::nullopt;
    unsigned port = 0;
    for (std::size_t i = 1; i < rest.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(rest[i])) == 0)
            return std::nullopt;
        port = port * 10 + static_cast<unsigned>(rest[i] - '0');
    }
    if (port == 0 || port > 65535)
        return std::nullopt;
    parsed.port = port;
    return parsed;
}

// An Origin header ("http://name:port") as its name and port.
std::optional<HostPort> parse_origin(const std::string& origin) {
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string::npos)
        return std::nullopt;
    const std::string scheme = lower(origin.substr(0, scheme_end));
    unsigned default_port = 0;
    if (scheme == "http")
        default_port = 80;
    else if (scheme == "https")
        default_port = 443;
    else
        return std::nullopt;
    std::string authority = origin.substr(scheme_end + 3);
    if (authority.find_first_of("/?#@") != std::string::npos)
        return std::nullopt;
    return parse_host_port(authority, default_port);
}

// Expects a name as parse_host_port leaves it: lower case, with the brackets kept on an IPv6
// literal.
bool is_loopback_name(const std::string& name) {
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

AccessDecision refuse(int status, std::string reason) {
    return AccessDecision{false, status, std::move(reason)};
}

// Text from the request, fit for one log line.
std::string printable(const std::string& text) {
    constexpr std::size_t kLongest = 200;
    std::string shown;
    // The cut comes before the escaping, so the 200 counts characters of the request; each may
    // grow to four in the output.
    for (const char ch : text.substr(0, kLongest)) {
        const auto c = static_cast<unsigned char>(ch);
        // The backslash is escaped too, so a request that spells out \x0a cannot be mistaken for
        // one that held a real newline.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += ch;
        }
    }
    if (text.size() > kLongest)
        shown += "...";
    return shown;
}

}  // namespace

std::string read_web_token(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The checks
    // below use the open descriptor, so the file checked is the file read.
    os::UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid())
        throw token_error(path, std::string("cannot open: ") + std::strerror(errno));
    struct stat status {};
    if (fstat(file.fd, &status) != 0)
        throw token_error(path, std::string("fstat: ") + std::strerror(errno));
    if (!S_ISREG(status.st_mode))
        throw token_error(path, "not a regular file");
    // Mode 0640 & 0044 leaves 0040 and is refused; 0600 and 0400 leave 0.
    if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw token_error(path, std::string("readable by group or others (mode ") + mode +
                                    "); make it readable by its owner only (chmod 600)");
    }
    std::string text;
    char buffer[512];
    for (;;) {
        const ssize_t got = read(file.fd, buffer, sizeof buffer);
        // A signal may interrupt the read before any byte arrives; that is no failure, so the read
        // is repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw token_error(path, std::string("read: ") + std::strerror(errno));
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > kLongestToken)
            throw token_error(path, "longer than 4096 bytes: not a token");
    }
    // Newline first, then carriage return, so that "\r\n" goes as a whole. Only one line ending is
    // removed; a further one stays in the text and fails the character check below.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.empty())
        throw token_error(path, "empty");
    if (text.size() < kShortestToken)
        throw token_error(path, "the token is " + std::to_string(text.size()) +
                                    " characters long; it must have at least 16");
    for (const char c : text) {
        if (!is_cookie_octet(static_cast<unsigned char>(c)))
            throw token_error(path,
                              "the token holds a character a cookie cannot carry (space, control "
                              "character, '\"', ',', ';', '\\' or non-ASCII)");
    }
    return text;
}

bool is_loopback_address(const std::string& text) {
    if (lower(text) == "localhost")
        return true;
    if (is_loopback_ipv4(text))
        return true;
    std::string bare = text;
    // inet_pton knows no brackets, so "[::1]" is tried as "::1".
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1)
        return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool same_token(const std::string& a, const std::string& b) {
    const std::size_t longest = std::max(a.size(), b.size());
    // Starting from 1 when the sizes differ is what tells "a" from "a" followed by a zero byte,
    // since the loop pads the shorter text with zeros.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < longest; ++i) {
        const auto from_a = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
        const auto from_b = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
        // Differences are gathered without leaving the loop, so the time does not show where the
        // first one is.
        difference = static_cast<unsigned char>(difference | (from_a ^ from_b));
    }
    return difference == 0;
}

std::vector<std::string> cookie_values(const std::string& cookie_header, const std::string& name) {
    std::vector<std::string> values;
    std::size_t start = 0;
    // Ends because the last piece sets end to the header's size and start to one past it. An empty
    // header runs once and yields an empty pair, which has no '='.
    while (start <= cookie_header.size()) {
        auto end = cookie_header.find(';', start);
        if (end == std::string::npos)
            end = cookie_header.size();
        const std::string pair = trim_spaces(cookie_header.substr(start, end - start));
        const auto equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == name) {
            std::string value = pair.substr(equals + 1);
            // The size check keeps a value of one lone quote from being taken as both the opening
            // and the closing one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            values.push_back(std::move(value));
        }
        start = end + 1;
    }
    return values;
}

std::string token_cookie(const std::string& token) {
    // HttpOnly keeps page scripts from reading the cookie, and SameSite=Strict keeps the browser
    // from sending it with requests other sites start. With no lifetime given, it is a session
    // cookie.
    return std::string(kWebTokenCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/";
}

bool is_open_path(const std::string& method, const std::string& path) {
    if (method == "POST")
        return path == "/login";
    if (method != "GET" && method != "HEAD")
        return false;
    // A new asset stays behind the cookie until its path is added here; the login page cannot load
    // it before the token is entered.
    return path == "/" || path == "/app.css" || path == "/app.js" || path == "/records.js";
}

AccessDecision check_web_request(const WebAccessPolicy& policy, const WebRequestFacts& request) {
    std::optional<HostPort> host;
    // Parsed once for both the loopback check and the Origin check. A missing and a malformed Host
    // both leave host empty, so request.host is what tells them apart.
    if (request.host)
        host = parse_host_port(*request.host, 80);
    if (!policy.token) {
        if (!request.host)
            return refuse(403, "no Host header");
        if (!host || !is_loopback_name(host->name) || host->port != policy.port)
            return refuse(403, "Host '" + *request.host + "' is not a loopback name of port " +
                                   std::to_string(policy.port));
    }
    if (request.method == "POST") {
        if (!request.origin)
            return refuse(403, "no Origin header");
        if (!request.host || !host)
            return refuse(403, "no usable Host header to match the Origin with");
        // "null" and an Origin with a path do not parse and end in the same refusal as a foreign
        // one.
        const auto origin = parse_origin(*request.origin);
        if (!origin || origin->name != host->name || origin->port != host->port)
            return refuse(403, "Origin '" + *request.origin + "' does not match Host '" +
                                   *request.host + "'");
    }
    if (policy.token && !is_open_path(request.method, request.path)) {
        const auto cookies = cookie_values(request.cookie_header, kWebTokenCookie);
        if (cookies.empty())
            return refuse(401, "no token cookie");
        bool matched = false;
        // same_token stands left of the || so that it runs for each cookie, even after one has
        // matched.
        for (const auto& cookie : cookies)
            matched = same_token(cookie, *policy.token) || matched;
        if (!matched)
            return refuse(401, "wrong token");
    }
    return {};
}

std::string refusal_log_line(const WebRequestFacts& request, const AccessDecision& decision) {
    // The reason is escaped as well, because it may quote the request's Host and Origin unchanged.
    return "diaghost: web: refused " + printable(request.method) + " " + printable(request.path) +
           " from " + printable(request.remote_address) + ": " + printable(decision.reason) + " (" +
           std::to_string(decision.status) + ")";
}

}  // namespace station
