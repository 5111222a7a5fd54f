/*
 * Runs the HTTP server of the operator's page on httplib: one thread accepts connections and a
 * pool of workers runs the handlers. A request first passes check_access and then reaches the
 * handler for a built-in asset, the login, the event stream, an answer or the records. The
 * handlers share one WebServerState, which has to stay alive until the listener is joined.
 * start_web_server binds, stores the port and only then starts the listener; stop_web_server
 * raises the stopping flag first, so that open streams end and the join can finish.
 */
#include "web_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <utility>

#include "json_text.h"
#include "records_api.h"
#include "web_access.h"
#include "web_assets.h"

namespace station {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Workers for the page's connections: every open page holds one with its
// event stream, and the answers and records need some besides.
constexpr std::size_t kWorkers = 32;
// Kept below kWorkers, because a stream occupies its worker as long as it is open: with 24 of 32
// taken, 8 are left for assets, answers and records.
constexpr int kMostEventStreams = 24;
// How long an event stream waits for the board before it looks whether the
// server stops, and how long it may stay silent before a keepalive.
constexpr std::chrono::milliseconds kStreamSlice{250};
// Counted from the stream's last write and looked at once per slice, so a keepalive comes after
// about 60 quiet slices of 250 ms.
constexpr std::chrono::seconds kKeepalive{15};
constexpr std::chrono::seconds kAnswerWait{5};
// In bytes; httplib refuses a longer body with 413, which status_text puts into words.
constexpr std::size_t kLargestBody = 65536;

// Text from units may be any bytes: invalid UTF-8 is shown escaped.
std::string json_text(const Json& value) {
    return json_text_of(value);
}

void answer_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(json_text(body), "application/json; charset=utf-8");
}

void answer_error(httplib::Response& response, int status, const std::string& error) {
    answer_json(response, status, Json{{"error", error}});
}

Json tile_json(const UnitTile& tile) {
    Json questions = Json::array();
    for (const auto& question : tile.questions)
        questions.push_back(
            {{"id", question.id}, {"text", question.text}, {"asked_ms", question.asked_wall_ms}});
    Json last_answer = nullptr;
    if (tile.last_answer) {
        // Starts as the plain number; 6 and 7 are replaced by the words that serve_answer accepts
        // for them, and another number reaches the page unchanged.
        Json answer = tile.last_answer->answer;
        if (tile.last_answer->answer == 6)
            answer = "yes";
        else if (tile.last_answer->answer == 7)
            answer = "no";
        last_answer = {{"question", tile.last_answer->question},
                       {"answer", answer},
                       {"by", tile.last_answer->by},
                       {"at_ms", tile.last_answer->at_wall_ms}};
    }
    return {{"unit", tile.unit},
            {"mac", tile.mac ? Json(*tile.mac) : Json(nullptr)},
            {"run_id", tile.run_id ? Json(*tile.run_id) : Json(nullptr)},
            {"step", tile.step},
            {"last_message", tile.last_message},
            {"last_status", tile.last_status},
            {"run_started_ms", tile.run_started_wall_ms},
            {"run_ended_ms", tile.run_ended_wall_ms},
            {"verdict", tile.verdict},
            {"verdict_reason", tile.verdict_reason},
            {"questions", questions},
            {"last_answer", last_answer},
            {"last_heard_ms", tile.last_heard_wall_ms}};
}

// One "board" event: the view's tiles, and the header when it changed or
// the stream begins.
std::string board_event(const BoardView& view, bool reset) {
    Json tiles = Json::array();
    for (const auto& tile : view.tiles)
        tiles.push_back(tile_json(tile));
    Json data = {{"version", view.version},
                 {"now_ms", view.now_wall_ms},
                 {"reset", reset},
                 {"tiles", tiles},
                 {"closed", view.closed}};
    // An unchanged header is left out, so the page has to keep the last one it got.
    if (reset || view.header_changed)
        data["header"] = {{"station", view.header.station_name},
                          {"started_ms", view.header.started_wall_ms},
                          {"alarm", view.header.alarm}};
    // A blank line ends an event in the event stream format, so the JSON must stay on one line.
    return "event: board\ndata: " + json_text(data) + "\n\n";
}

WebRequestFacts facts_of(const httplib::Request& request) {
    WebRequestFacts facts;
    facts.method = request.method;
    facts.path = request.path;
    // Host and Origin stay unset when the header is absent, so the checks can tell a missing
    // header from an empty one.
    if (request.has_header("Host"))
        facts.host = request.get_header_value("Host");
    if (request.has_header("Origin"))
        facts.origin = request.get_header_value("Origin");
    // A request may carry several Cookie headers: "a=1" and "b=2" become "a=1; b=2", the form
    // cookie_values reads.
    const std::size_t cookies = request.get_header_value_count("Cookie");
    for (std::size_t i = 0; i < cookies; ++i) {
        if (i > 0)
            facts.cookie_header += "; ";
        facts.cookie_header += request.get_header_value("Cookie", i);
    }
    facts.remote_address = request.remote_addr;
    return facts;
}

// httplib reads a route as a regular expression, so an asset's path is made literal: "/page.js"
// becomes "/page\.js" and does not match "/pagexjs".
std::string escape_regex(const std::string& path) {
    std::string pattern;
    for (const char c : path) {
        if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr)
            pattern += '\\';
        pattern += c;
    }
    return pattern;
}

std::string status_text(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 404:
            return "no such page";
        case 405:
            return "method not allowed";
        case 413:
            return "request body too large";
        default:
            return "HTTP status " + std::to_string(status);
    }
}

// inet_pton returns 1 only for the full form of four decimal parts; host names, IPv6 addresses and
// shortened forms give false.
bool is_dotted_ipv4(const std::string& text) {
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

// What the server's threads share. settings and port are fixed before the listener starts and only
// read afterwards, so they need no lock. board and log are borrowed: both must outlive the server,
// and log is not closed here.
struct WebServerState {
    WebSettings settings;
    LiveBoard& board;
    std::FILE* log = nullptr;
    std::mutex log_mutex;
    httplib::Server http;
    std::thread listener;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    // Lets start_web_server stop waiting when the listener ends before the server was seen
    // running.
    std::atomic<bool> listener_ended{false};
    // Counted up in serve_events and down by the release callback given to httplib there.
    std::atomic<int> event_streams{0};
    // Guards stopped and is held through the join, so a second caller returns only when the first
    // has finished stopping.
    std::mutex stop_mutex;
    bool stopped = false;

    WebServerState(WebSettings web_settings, LiveBoard& live_board, std::FILE* log_file)
        : settings(std::move(web_settings)), board(live_board), log(log_file) {}

    // Workers may log at the same time, so the lock keeps lines whole; the flush makes a line
    // visible at once. Without a log file the line is dropped.
    void log_line(const std::string& line) {
        if (log == nullptr)
            return;
        std::lock_guard<std::mutex> lock(log_mutex);
        std::fprintf(log, "%s\n", line.c_str());
        std::fflush(log);
    }

    // Uses the bound port, not settings.port, which may be 0.
    WebAccessPolicy policy() const { return WebAccessPolicy{settings.token, port}; }
};

namespace {

// Runs ahead of routing. Unhandled lets httplib go on to the route, Handled ends the request with
// the refusal already written, so a new route is covered without a check of its own.
httplib::Server::HandlerResponse check_access(WebServerState& state,
                                              const httplib::Request& request,
                                              httplib::Response& response) {
    const WebRequestFacts facts = facts_of(request);
    const AccessDecision decision = check_web_request(state.policy(), facts);
    if (decision.allowed)
        return httplib::Server::HandlerResponse::Unhandled;
    state.log_line(refusal_log_line(facts, decision));
    answer_error(response, decision.status, decision.reason);
    return httplib::Server::HandlerResponse::Handled;
}

void serve_login(WebServerState& state, const httplib::Request& request,
                 httplib::Response& response) {
    if (!state.settings.token) {
        answer_error(response, 404, "this station takes no token: there is nothing to log in to");
        return;
    }
    // With exceptions off, malformed JSON comes back as a discarded value and gets a 400 instead
    // of the exception handler's 500.
    const Json body = Json::parse(request.body, nullptr, false);
    // body is const, and [] on a const object requires the key to exist, so contains() has to come
    // first.
    if (body.is_discarded() || !body.is_object() || !body.contains("token") ||
        !body["token"].is_string()) {
        answer_error(response, 400, "login: the body must be JSON {\"token\": \"...\"}");
        return;
    }
    if (!same_token(body["token"].get<std::string>(), *state.settings.token)) {
        const AccessDecision refused{false, 403, "wrong token at login"};
        state.log_line(refusal_log_line(facts_of(request), refused));
        answer_error(response, refused.status, "wrong token");
        return;
    }
    response.status = 204;
    response.set_header("Set-Cookie", token_cookie(*state.settings.token));
}

// Checks the body field by field, so that post_web_answer gets only a complete answer, then waits
// for the outcome: 200 when taken, 409 when not, 503 when none came within kAnswerWait.
void serve_answer(WebServerState& state, const httplib::Request& request,
                  httplib::Response& response) {
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        answer_error(response, 400, "answer: the body is not a JSON object");
        return;
    }
    if (!body.contains("unit") || !body["unit"].is_string() ||
        !is_dotted_ipv4(body["unit"].get<std::string>())) {
        answer_error(response, 400, "answer: \"unit\" must be a unit's IPv4 address");
        return;
    }
    // The parser marks only integers without a minus sign as unsigned: -1, 1.0 and "1" are refused
    // here.
    if (!body.contains("question_id") || !body["question_id"].is_number_unsigned()) {
        answer_error(response, 400, "answer: \"question_id\" must be a question's number");
        return;
    }
    if (!body.contains("answer") || !body["answer"].is_string() ||
        (body["answer"] != "yes" && body["answer"] != "no")) {
        answer_error(response, 400, "answer: \"answer\" must be \"yes\" or \"no\"");
        return;
    }
    WebAnswer answer;
    answer.unit = body["unit"].get<std::string>();
    answer.question_id = body["question_id"].get<std::uint64_t>();
    // The reverse of the mapping in tile_json; the check above leaves no third text.
    answer.answer = body["answer"] == "yes" ? 6 : 7;
    answer.by = "web page (" + request.remote_addr + ")";
    const auto outcome = post_web_answer(state.board, std::move(answer), kAnswerWait);
    if (!outcome) {
        answer_json(response, 503,
                    {{"taken", false},
                     {"message",
                      "the station did not take the answer in time; look at the "
                      "tile before answering again"}});
        return;
    }
    answer_json(response, outcome->taken ? 200 : 409,
                {{"taken", outcome->taken}, {"message", outcome->message}});
}

// Where an event stream is: the board's version it showed last, and when it
// last wrote.
struct EventStream {
    // 0 marks a stream that has shown nothing yet, whose first event is sent with reset true.
    std::uint64_t version = 0;
    Clock::time_point last_write = Clock::now();
};

void serve_events(WebServerState& state, httplib::Response& response) {
    // Adds first and judges by the old value, so two requests at once cannot both take the last
    // place: the 24th stream sees 23 and stays, the 25th sees 24, takes its count back and gets
    // 503.
    if (state.event_streams.fetch_add(1) >= kMostEventStreams) {
        state.event_streams.fetch_sub(1);
        answer_error(response, 503, "too many live pages are open on this station");
        return;
    }
    // Shared, because the provider runs after this function has returned and is stored as a
    // copyable function.
    auto stream = std::make_shared<EventStream>();
    WebServerState* server = &state;
    // httplib calls the provider repeatedly on the worker until sink.done() or a false return. A
    // call waits for one slice at a time, so that a stop is noticed soon.
    response.set_chunked_content_provider(
        "text/event-stream",
        [server, stream](std::size_t, httplib::DataSink& sink) {
            if (server->stopping) {
                sink.done();
                return true;
            }
            const bool reset = stream->version == 0;
            const BoardView view =
                board_changes_since(server->board, stream->version, kStreamSlice);
            // The wait may have lasted a whole slice, so the flag is looked at again before
            // anything is written.
            if (server->stopping) {
                sink.done();
                return true;
            }
            if (reset || view.version != stream->version) {
                const std::string event = board_event(view, reset);
                stream->version = view.version;
                stream->last_write = Clock::now();
                // A failed write means the connection is gone; false ends the stream and frees the
                // worker.
                if (!sink.write(event.data(), event.size()))
                    return false;
                // The closed view is written before the stream ends, so the page still learns of
                // it.
                if (view.closed)
                    sink.done();
                return true;
            }
            // A line that begins with a colon is a comment in the event stream format: it keeps
            // the connection in use without raising an event in the page.
            if (Clock::now() - stream->last_write >= kKeepalive) {
                static const std::string keepalive = ": keepalive\n\n";
                stream->last_write = Clock::now();
                return sink.write(keepalive.data(), keepalive.size());
            }
            // Nothing to write yet; true makes httplib call again for the next slice.
            return true;
        },
        [server](bool) { server->event_streams.fetch_sub(1); });
}

// The records and the pool, read from the station's database.
void serve_records(WebServerState& state, const httplib::Request& request,
                   httplib::Response& response) {
    const WebResponse answer =
        records_response(state.settings.database_location, request.path, request.params);
    response.status = answer.status;
    if (!answer.filename.empty())
        response.set_header("Content-Disposition",
                            "attachment; filename=\"" + answer.filename + "\"");
    response.set_content(answer.body, answer.content_type);
}

// Has to run before the listener starts. The handlers keep a reference to state, which lives on
// the heap and stays in place when its unique_ptr moves into the WebServer.
void set_up_routes(WebServerState& state) {
    httplib::Server& http = state.http;
    http.set_default_headers({{"Content-Security-Policy", "default-src 'self'"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"},
                              {"Cache-Control", "no-store"}});
    http.set_payload_max_length(kLargestBody);
    // httplib's default adds SO_REUSEPORT, with which a second station on
    // this port would take half of the connections instead of failing.
    http.set_socket_options([](socket_t sock) {
        // SO_REUSEADDR lets a restarted station bind while old connections linger in TIME_WAIT.
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // httplib takes ownership of the pool.
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    http.set_pre_routing_handler(
        [&state](const httplib::Request& request, httplib::Response& response) {
            return check_access(state, request, response);
        });
    // Called for error statuses, those set by the handlers included. Only an empty body is filled,
    // or the handlers' own error texts would be replaced.
    http.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.body.empty())
            answer_error(response, response.status, status_text(response.status));
    });
    http.set_exception_handler([&state](const httplib::Request& request,
                                        httplib::Response& response, std::exception_ptr failure) {
        std::string what = "unknown exception";
        // Rethrowing is the way to reach the exception's text; one not derived from std::exception
        // keeps the default.
        try {
            std::rethrow_exception(std::move(failure));
        } catch (const std::exception& error) {
            what = error.what();
        } catch (...) {
        }
        state.log_line("diaghost: web: " + request.method + " " + request.path +
                       " failed: " + what);
        answer_error(response, 500, "the station failed to answer: " + what);
    });

    // The handler captures the pointer by value, since asset moves on with the loop; the table has
    // to last as long as the server.
    for (const WebAsset* asset = web_assets(); asset->path != nullptr; ++asset) {
        http.Get(escape_regex(asset->path),
                 [asset](const httplib::Request&, httplib::Response& response) {
                     response.set_content(reinterpret_cast<const char*>(asset->bytes), asset->size,
                                          asset->content_type);
                 });
    }
    http.Post("/login", [&state](const httplib::Request& request, httplib::Response& response) {
        serve_login(state, request, response);
    });
    http.Get("/events", [&state](const httplib::Request&, httplib::Response& response) {
        serve_events(state, response);
    });
    http.Post("/api/answer",
              [&state](const httplib::Request& request, httplib::Response& response) {
                  serve_answer(state, request, response);
              });
    // The whole path must match: /api/runs/12 does, /api/runs/12/x does not.
    http.Get(R"(/api/(runs|runs/[^/]*|report\.json|report\.csv|pool))",
             [&state](const httplib::Request& request, httplib::Response& response) {
                 serve_records(state, request, response);
             });
}

// An IPv6 address may be given as in a URL: "[::1]" becomes "::1" for the bind. Empty brackets
// stay as they are.
std::string without_brackets(const std::string& address) {
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        return address.substr(1, address.size() - 2);
    return address;
}

}  // namespace

WebServer::WebServer(std::unique_ptr<WebServerState> state) : state_(std::move(state)) {}

// Destroying a std::thread that is still joinable ends the program, so the listener is joined here
// unless the server was stopped before.
WebServer::~WebServer() {
    stop_web_server(*this);
}

std::unique_ptr<WebServer> start_web_server(const WebSettings& settings, LiveBoard& board,
                                            std::FILE* log) {
    if (!settings.token && !is_loopback_address(settings.address))
        throw std::runtime_error("web: " + settings.address +
                                 " is not a loopback address: the page needs a token there "
                                 "(--web-token-file)");
    auto state = std::make_unique<WebServerState>(settings, board, log);
    set_up_routes(*state);
    const std::string host = without_brackets(settings.address);
    // Cleared so that a failed bind does not report an older error; if it is still 0 afterwards,
    // the general text is used.
    errno = 0;
    int port = settings.port;
    if (settings.port == 0)
        port = state->http.bind_to_any_port(host);
    else if (!state->http.bind_to_port(host, settings.port))
        port = -1;
    if (port <= 0) {
        // Saved before the message is built, since building it may change errno.
        const int error = errno;
        throw std::runtime_error("web: bind " + settings.address + ":" +
                                 std::to_string(settings.port) + ": " +
                                 (error != 0 ? std::strerror(error) : "cannot listen there"));
    }
    state->port = static_cast<std::uint16_t>(port);
    WebServerState* running = state.get();
    // Captures the raw pointer because state is moved away below. An end during a stop is expected
    // and not logged.
    state->listener = std::thread([running] {
        if (!running->http.listen_after_bind() && !running->stopping)
            running->log_line("diaghost: web: the server stopped listening");
        running->listener_ended = true;
    });
    // stop() does nothing before the accept loop runs: wait for it.
    while (!state->http.is_running() && !state->listener_ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::make_unique<WebServer>(std::move(state));
}

std::uint16_t web_server_port(const WebServer& server) {
    return server.state().port;
}

// Must not be called from a handler: the join waits for the workers, so the calling one would wait
// for itself.
void stop_web_server(WebServer& server) {
    WebServerState& state = server.state();
    std::lock_guard<std::mutex> lock(state.stop_mutex);
    if (state.stopped)
        return;
    state.stopped = true;
    // Set before http.stop(), so that streams end at their next look at the flag and the listener
    // knows its end was asked for.
    state.stopping = true;
    state.http.stop();
    if (state.listener.joinable())
        state.listener.join();
}

}  // namespace station
