#pragma once
// Who may use the operator's web page: the station's token (a cookie the login
// form sets), the Origin of every POST, and the Host of every request when the
// page listens on loopback without a token (so that a page of another site,
// its name re-pointed at 127.0.0.1, cannot talk to it). Plain functions over
// plain records, so that every rule is checked without a server.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace station {

// The name of the cookie that carries the token.
inline constexpr const char* kWebTokenCookie = "diaghost_token";

// The token kept in the file at path: its text without the trailing newline.
// Throws std::runtime_error naming the file when it cannot be read, is not a
// regular file, is readable by group or others, is empty, is shorter than 16
// characters, or holds a character a cookie cannot carry (space, control
// characters, '"', ',', ';', '\\', non-ASCII).
std::string read_web_token(const std::string& path);

// Whether text is a loopback address (127.0.0.0/8, ::1, ::ffff:127.x.y.z) or
// the name "localhost".
bool is_loopback_address(const std::string& text);

// Whether a and b are equal, in a time that depends on their lengths only.
bool same_token(const std::string& a, const std::string& b);

// The values of every cookie called name in a Cookie header ("a=1; b=2"), in
// the header's order (a browser may hold several of one name, for other paths).
std::vector<std::string> cookie_values(const std::string& cookie_header, const std::string& name);

// The Set-Cookie header's value that hands the browser token.
std::string token_cookie(const std::string& token);

// What the page's server knows about itself for the checks.
struct WebAccessPolicy {
    std::optional<std::string> token;  // none: loopback only, Host checked instead
    std::uint16_t port = 0;            // the port it listens on
};

// One request, as far as the checks look at it.
struct WebRequestFacts {
    std::string method;  // "GET", "POST", ...
    std::string path;    // without the query
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::string cookie_header;  // all Cookie headers, joined with "; "
    std::string remote_address;
};

// What the checks made of a request: allowed, or refused with the status
// to answer and why (never the token or the cookie's value).
struct AccessDecision {
    bool allowed = true;
    int status = 200;
    std::string reason;
};

// Whether path is served to anyone who may reach the page (the page, its
// assets, the login), with or without the token.
bool is_open_path(const std::string& method, const std::string& path);

// The checks of one request, in order: Host (without a token), Origin (every
// POST: present, its host:port the request's Host), the token cookie (every
// path but the open ones; one of its values must be the token). A bad Host or Origin is 403, a
// missing or wrong token 401.
AccessDecision check_web_request(const WebAccessPolicy& policy, const WebRequestFacts& request);

// The refusal's line for the station's log:
// "diaghost: web: refused METHOD PATH from ADDRESS: REASON (STATUS)", with
// control characters of the request's text shown as \xNN.
std::string refusal_log_line(const WebRequestFacts& request, const AccessDecision& decision);

}  // namespace station
