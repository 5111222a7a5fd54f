#pragma once
// The operator's web page: an HTTP server in threads of its own that shows
// the station's live board (tiles, questions, the standing alarm), takes the
// page's answers, and serves the page built into the program. It talks to the
// station's loop only through the LiveBoard.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "live_board.h"

namespace station {

struct WebSettings {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8080;         // 0 asks for any free port
    std::optional<std::string> token;  // required unless address is a loopback address
    std::string database_location;     // read (read-only) by the records' pages
};

// The server's threads and state (web_server.cpp).
struct WebServerState;

// A running web server; stopped when it goes.
class WebServer {
  public:
    explicit WebServer(std::unique_ptr<WebServerState> state);
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;
    ~WebServer();

    // What the server's functions work on.
    WebServerState& state() const { return *state_; }

  private:
    std::unique_ptr<WebServerState> state_;
};

// Starts serving settings.address:settings.port for board; refusals and
// failures go to log as "diaghost: web: ..." lines. Listening when it
// returns. Throws std::runtime_error "web: bind ADDRESS:PORT: ..." when it
// cannot listen, and "web: ..." when a token is missing for an address that
// is not a loopback address.
std::unique_ptr<WebServer> start_web_server(const WebSettings& settings, LiveBoard& board,
                                            std::FILE* log);

// The port the server listens on (the one given, or the one picked for 0).
std::uint16_t web_server_port(const WebServer& server);

// Stops listening, ends every open event stream and waits for the server's
// threads. Does nothing the second time.
void stop_web_server(WebServer& server);

}  // namespace station
