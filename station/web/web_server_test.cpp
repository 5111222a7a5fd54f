// The web server on real sockets (127.0.0.1, a port of its own): the page and
// its headers, the live board's event stream, answers through the board to a
// thread that plays the station's loop, the access refusals and their log
// lines, the login, and stopping with streams open.

#include "web_server.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"
#include "test_names.h"

namespace station {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Given to the server by the tests that need a token, then searched for in the log. It is a
// distinctive string, so a hit in the log can only come from the token itself being written there.
constexpr const char* kToken = "line7-token-5a1d0c3e9b";
// How long a test waits for what must come before it calls it missing.
constexpr auto kPatience = 20s;

// Returns an empty string when the file cannot be opened, so a check that some text is absent
// would pass on an unreadable file. The log checks therefore also look for a line that must be
// there.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Reads /events on a connection of its own, in a thread of its own.
class EventReader {
  public:
    // The request starts at once. The thread is assigned in the constructor's body, when the
    // mutex, the queue and the flags declared after worker_ already exist; starting it in the
    // initializer list would let it use them too early. The headers are captured by value because
    // the parameter is gone once the constructor returns.
    EventReader(std::uint16_t port, httplib::Headers headers = {}) : client_("127.0.0.1", port) {
        // Longer than kPatience, so a stream that is merely quiet is not ended by the client while
        // a test still waits on it.
        client_.set_read_timeout(60, 0);
        // As a browser asks: a compressed stream would hold events back.
        headers.emplace("Accept-Encoding", "gzip, deflate, br");
        headers.emplace("Accept", "text/event-stream");
        worker_ = std::thread([this, headers] {
            // Get blocks this thread for as long as the stream is open. The first callback runs
            // once when the response headers are in, the second for each piece of body that
            // arrives.
            auto result = client_.Get(
                "/events", headers,
                [this](const httplib::Response& response) {
                    // Status and headers are stored under one lock before any body is read, so a
                    // test can check them while the stream is still open.
                    std::lock_guard<std::mutex> lock(mutex_);
                    status_ = response.status;
                    content_type_ = response.get_header_value("Content-Type");
                    content_encoding_ = response.get_header_value("Content-Encoding");
                    changed_.notify_all();
                    return true;
                },
                [this](const char* data, std::size_t length) {
                    take(std::string(data, length));
                    // Returning false makes the client give up the request. This is looked at only
                    // when data arrives, so the destructor must also stop the client to end a
                    // silent stream.
                    return !quit_;
                });
            std::lock_guard<std::mutex> lock(mutex_);
            // Takes the status from the result if the response callback did not store one. With no
            // response at all it stays 0, and ended_ is what releases the waiting test.
            if (status_ == 0 && result)
                status_ = result->status;
            if (result && result->status != 200)
                body_ = result->body;
            // Set whether the stream closed normally, was refused or never connected. Waiters test
            // it beside their own condition, so a failed connection shows up at once and not after
            // the full wait.
            ended_ = true;
            changed_.notify_all();
        });
    }
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;
    // The order matters: quit_ is set first so that a late chunk ends the read, stop() then breaks
    // a read that is waiting, and join() comes last. The thread uses this object's members, so it
    // must be over before they are destroyed.
    ~EventReader() {
        quit_ = true;
        client_.stop();
        worker_.join();
    }

    // The next board event; nothing when the stream ended or none came in time.
    std::optional<Json> next() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Wakes for an event or for the end of the stream. Only an empty queue gives nothing
        // afterwards, so events that arrived just before the end are still handed out, in the
        // order they came.
        changed_.wait_for(lock, kPatience, [&] { return !events_.empty() || ended_; });
        if (events_.empty())
            return std::nullopt;
        Json event = events_.front();
        events_.pop_front();
        return event;
    }

    // Whether the stream ended (within the test's patience).
    bool ends() {
        // A request that never connected also counts as ended, so tests take an event first to
        // prove the stream was open.
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return ended_; });
    }

    // Waits for the response headers. A result of 0 means that no response came in time or that
    // the request ended without one.
    int status() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kPatience, [&] { return status_ != 0 || ended_; });
        return status_;
    }
    // Does not wait: it is empty until the headers are in. Call status() first; both values are
    // stored under the same lock, so a non-zero status from the response callback means this one
    // is set too.
    std::string content_type() {
        std::lock_guard<std::mutex> lock(mutex_);
        return content_type_;
    }
    std::string content_encoding() {
        std::lock_guard<std::mutex> lock(mutex_);
        return content_encoding_;
    }
    std::vector<std::string> other_blocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return other_blocks_;
    }

  private:
    // Chunks need not match event borders, so text is gathered in pending_ and cut at each blank
    // line. If a chunk ends in "...}\n\nevent: bo", the first event is queued and "event: bo"
    // waits for the next chunk.
    void take(const std::string& chunk) {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_ += chunk;
        for (auto end = pending_.find("\n\n"); end != std::string::npos;
             end = pending_.find("\n\n")) {
            const std::string block = pending_.substr(0, end);
            pending_.erase(0, end + 2);
            // A board event must start with exactly these 19 characters and carry its JSON on one
            // data line: from "event: board\ndata: {}" the parser gets "{}". Other blocks are kept
            // apart, so next() never returns them.
            const std::string head = "event: board\ndata: ";
            if (block.compare(0, head.size(), head) == 0)
                events_.push_back(Json::parse(block.substr(head.size())));
            else
                other_blocks_.push_back(block);
        }
        // One wake-up after the whole chunk, even if it completed no event; the waiters check
        // their condition again and go back to sleep.
        changed_.notify_all();
    }

    httplib::Client client_;
    std::thread worker_;
    // Atomic because the thread reads it without holding mutex_.
    std::atomic<bool> quit_{false};
    // Guards the fields from pending_ down to ended_, which the reading thread writes and the
    // test's thread reads.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    std::deque<Json> events_;
    std::vector<std::string> other_blocks_;
    int status_ = 0;
    std::string content_type_;
    std::string content_encoding_;
    std::string body_;
    bool ended_ = false;
};

// Plays the station's loop: polls the board's wake descriptor, takes the
// page's answers and settles each as decide says (nothing: left unsettled).
class StationLoop {
  public:
    using Decide = std::function<std::optional<WebAnswerOutcome>(const WebAnswer&)>;

    // As with EventReader, the thread starts in the body, after the mutex and the list it uses
    // have been built. The board is held by reference and must outlive this object; the tests make
    // the loop a local variable and the board a member of the fixture.
    StationLoop(LiveBoard& board, Decide decide) : board_(board), decide_(std::move(decide)) {
        worker_ = std::thread([this] { run(); });
    }
    StationLoop(const StationLoop&) = delete;
    StationLoop& operator=(const StationLoop&) = delete;
    // The thread sees quit_ at its next turn, at most 50 ms later if it is waiting in poll.
    ~StationLoop() {
        quit_ = true;
        worker_.join();
    }

    // Returns a copy, since the thread may still be adding to the list.
    std::vector<WebAnswer> taken() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

  private:
    void run() {
        while (!quit_) {
            // The 50 ms limit lets the loop look at quit_ when no answer comes. A timeout (0) and
            // an error (-1) both lead back to that check.
            pollfd wake{board_wake_fd(board_), POLLIN, 0};
            if (poll(&wake, 1, 50) <= 0)
                continue;
            // One wake-up may stand for several answers, so everything the board hands over is
            // worked through before polling again.
            for (const WebAnswer& answer : take_web_answers(board_)) {
                {
                    // Recorded before it is settled: the page gets its outcome only after
                    // settling, so a test holding that reply is sure to find the answer in
                    // taken(). The lock ends with this block and is not held while decide_ runs.
                    std::lock_guard<std::mutex> lock(mutex_);
                    taken_.push_back(answer);
                }
                // Without an outcome the ticket stays open, which is how a test makes the server
                // run out of time waiting for the loop.
                if (auto outcome = decide_(answer))
                    settle_web_answer(board_, answer.ticket, *outcome);
            }
        }
    }

    LiveBoard& board_;
    Decide decide_;
    std::thread worker_;
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::vector<WebAnswer> taken_;
};

// Gives each test a board and a temporary folder, but no server until start() is called. A test
// can therefore fill the board first and check what a page finds on its first connection.
class WebServerTest : public testing::Test {
  protected:
    // Port 0 gives each server a free port, so tests running side by side do not collide. An
    // ASSERT in here leaves only this function, not the test that called it.
    void start(std::optional<std::string> token = std::nullopt) {
        log_path_ = folder_.path + "/station.log";
        log_ = std::fopen(log_path_.c_str(), "w");
        ASSERT_NE(log_, nullptr);
        WebSettings settings;
        settings.port = 0;
        settings.token = std::move(token);
        settings.database_location = folder_.path + "/station.db";
        server_ = start_web_server(settings, *board_, log_);
        port_ = web_server_port(*server_);
        ASSERT_NE(port_, 0);
    }

    // The server writes to log_ and so must be gone before the file is closed. Both steps also
    // work when start() was never called or failed halfway.
    void TearDown() override {
        server_.reset();
        if (log_ != nullptr)
            std::fclose(log_);
    }

    // The 30 seconds must exceed the time the server holds an answer that the loop does not
    // settle, or the client would give up before the 503 arrives.
    httplib::Client client() const {
        httplib::Client made("127.0.0.1", port_);
        made.set_read_timeout(30, 0);
        return made;
    }

    // Valid only after start(), which finds out the port. The port is part of it because the
    // server compares Origin with the Host header, and the client sends Host with its port.
    std::string own_origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    httplib::Headers post_headers(const std::string& cookie = "") const {
        httplib::Headers headers{{"Origin", own_origin()}};
        if (!cookie.empty())
            headers.emplace("Cookie", cookie);
        return headers;
    }

    // Opens the file a second time while log_ is still open for writing, so a line is visible only
    // once it has been flushed from log_'s buffer.
    std::string log_text() const { return read_file(log_path_); }

    // Works for a unit with no tile yet as well as for one on the board. Questions are appended,
    // so earlier ones stay.
    void add_question(const std::string& unit, std::uint64_t id, const std::string& text) {
        update_tile(*board_, unit, [&](UnitTile& tile) {
            tile.verdict = "running";
            tile.questions.push_back(TileQuestion{id, text, 1000});
        });
    }

    // Members are destroyed from the bottom up: the server before the board it refers to, and the
    // folder after everything that uses files in it.
    testkit::TempFolder folder_{"ft-web-server"};
    std::unique_ptr<LiveBoard> board_ = make_live_board("line-7");
    std::string log_path_;
    std::FILE* log_ = nullptr;
    std::unique_ptr<WebServer> server_;
    std::uint16_t port_ = 0;
};

// The ASSERT returns from this helper only, so callers repeat ASSERT_TRUE(result) before they use
// the response.
void expect_security_headers(const httplib::Result& result, const std::string& what) {
    ASSERT_TRUE(result) << what << ": no response (" << httplib::to_string(result.error()) << ")";
    EXPECT_EQ(result->get_header_value("Content-Security-Policy"), "default-src 'self'") << what;
    EXPECT_EQ(result->get_header_value("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(result->get_header_value("Referrer-Policy"), "no-referrer") << what;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST_F(WebServerTest, ServesThePageAndItsAssetsWithTheSecurityHeaders) {
    start();
    auto http = client();
    const std::vector<std::pair<std::string, std::string>> assets = {
        {"/", "text/html"}, {"/app.css", "text/css"}, {"/app.js", "text/javascript"}};
    for (const auto& [path, type] : assets) {
        auto result = http.Get(path);
        expect_security_headers(result, path);
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << path;
        // rfind with position 0 is a prefix test, so "text/html; charset=utf-8" passes for
        // "text/html".
        EXPECT_EQ(result->get_header_value("Content-Type").rfind(type, 0), 0U)
            << path << ": " << result->get_header_value("Content-Type");
        EXPECT_FALSE(result->body.empty()) << path;
    }
    auto page = http.Get("/");
    ASSERT_TRUE(page);
    for (const char* id :
         {"id=\"tiles\"", "id=\"station-name\"", "id=\"alarm\"", "id=\"connection\"",
          "id=\"tab-live\"", "id=\"tab-records\"", "id=\"tab-pool\"", "id=\"live-view\"",
          "id=\"records-view\"", "id=\"pool-view\"", "id=\"login\"", "id=\"token\"",
          "id=\"login-submit\""})
        EXPECT_NE(page->body.find(id), std::string::npos) << "the page has no " << id;
    // No inline script or style: the policy would refuse them.
    EXPECT_EQ(count_of(page->body, "<script"), count_of(page->body, "<script src=\""));
    EXPECT_EQ(page->body.find("<style"), std::string::npos);
    EXPECT_EQ(page->body.find(" style="), std::string::npos);
    // A plain text search: a visible word such as "online" after a space would fail it too, so the
    // page's wording has to avoid that.
    EXPECT_EQ(page->body.find(" on"), std::string::npos) << "an inline event handler";

    auto missing = http.Get("/no-such-page");
    expect_security_headers(missing, "/no-such-page");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    // With false as the third argument a body that is not JSON gives a discarded value and no
    // exception; contains() is then false and the check fails with the body shown.
    EXPECT_TRUE(Json::parse(missing->body, nullptr, false).contains("error")) << missing->body;
    // The HTTP library treats route patterns as regular expressions, where the dot in "/app.js"
    // would match the x here.
    EXPECT_EQ(http.Get("/appxjs")->status, 404) << "an asset's path is matched literally";
}

TEST_F(WebServerTest, FirstEventHasEveryTileThenOnlyChangedOnes) {
    // Added in the order .10, .2, which is also their order as text. Only a comparison by address
    // puts .2 first, as expected below.
    update_tile(*board_, "198.18.0.10", [](UnitTile& tile) { tile.step = "Flash"; });
    update_tile(*board_, "198.18.0.2", [](UnitTile& tile) {
        tile.mac = "02:00:00:00:00:02";
        tile.run_id = 41;
        tile.verdict = "running";
        tile.run_started_wall_ms = 5000;
        tile.last_answer = TileAnswer{"Is the LED green?", 6, "operator", 7000};
    });
    start();
    EventReader reader(port_);
    ASSERT_EQ(reader.status(), 200);
    EXPECT_EQ(reader.content_type().rfind("text/event-stream", 0), 0U) << reader.content_type();
    // The reader offered gzip, deflate and br, so an empty value shows that the server chose not
    // to compress the stream.
    EXPECT_EQ(reader.content_encoding(), "");

    auto first = reader.next();
    ASSERT_TRUE(first) << "no first event";
    EXPECT_EQ((*first)["reset"], true);
    EXPECT_EQ((*first)["closed"], false);
    EXPECT_GT((*first)["now_ms"].get<long long>(), 0);
    ASSERT_TRUE(first->contains("header")) << first->dump();
    EXPECT_EQ((*first)["header"]["station"], "line-7");
    EXPECT_EQ((*first)["header"]["alarm"], "");
    ASSERT_EQ((*first)["tiles"].size(), 2U) << first->dump();
    const Json& low = (*first)["tiles"][0];
    const Json& high = (*first)["tiles"][1];
    EXPECT_EQ(low["unit"], "198.18.0.2") << "tiles in address order";
    EXPECT_EQ(low["mac"], "02:00:00:00:00:02");
    EXPECT_EQ(low["run_id"], 41);
    EXPECT_EQ(low["verdict"], "running");
    EXPECT_EQ(low["run_started_ms"], 5000);
    // The tile stores the answer as the number 6 and the event gives it as a word; AnswerTest
    // checks the way back, "yes" to 6 and "no" to 7.
    EXPECT_EQ(low["last_answer"]["answer"], "yes");
    EXPECT_EQ(low["last_answer"]["by"], "operator");
    EXPECT_EQ(low["last_answer"]["question"], "Is the LED green?");
    EXPECT_EQ(high["unit"], "198.18.0.10");
    EXPECT_EQ(high["step"], "Flash");
    // Fields never set must arrive as null, so the page can tell them from real values; an unset
    // verdict is an empty string instead.
    EXPECT_TRUE(high["mac"].is_null());
    EXPECT_TRUE(high["run_id"].is_null());
    EXPECT_TRUE(high["last_answer"].is_null());
    EXPECT_EQ(high["verdict"], "");
    EXPECT_TRUE(high["questions"].is_array());

    // The tags must arrive exactly as written: the server sends the text as data and does not
    // escape HTML in it.
    add_question("198.18.0.10", 3, "Is the <b>screen</b> lit?");
    auto change = reader.next();
    ASSERT_TRUE(change) << "no event after the change";
    EXPECT_EQ((*change)["reset"], false);
    // Only a tile changed, so the header is left out. The alarm below is the reverse case: a
    // header and an empty tile list.
    EXPECT_FALSE(change->contains("header")) << change->dump();
    ASSERT_EQ((*change)["tiles"].size(), 1U) << change->dump();
    EXPECT_EQ((*change)["tiles"][0]["unit"], "198.18.0.10");
    ASSERT_EQ((*change)["tiles"][0]["questions"].size(), 1U);
    EXPECT_EQ((*change)["tiles"][0]["questions"][0]["id"], 3);
    EXPECT_EQ((*change)["tiles"][0]["questions"][0]["text"], "Is the <b>screen</b> lit?");
    EXPECT_GT((*change)["version"].get<std::uint64_t>(), (*first)["version"].get<std::uint64_t>());

    set_board_alarm(*board_, "database writes fail: disk full");
    auto alarm = reader.next();
    ASSERT_TRUE(alarm) << "no event after the alarm";
    ASSERT_TRUE(alarm->contains("header")) << alarm->dump();
    EXPECT_EQ((*alarm)["header"]["alarm"], "database writes fail: disk full");
    EXPECT_TRUE((*alarm)["tiles"].empty()) << alarm->dump();

    // A page that connects again gets the whole state again.
    EventReader again(port_);
    auto whole = again.next();
    ASSERT_TRUE(whole) << "no first event on the second connection";
    EXPECT_EQ((*whole)["reset"], true);
    EXPECT_EQ((*whole)["tiles"].size(), 2U);
    EXPECT_EQ((*whole)["header"]["alarm"], "database writes fail: disk full");
    EXPECT_EQ((*whole)["tiles"][1]["questions"].size(), 1U);
}

TEST_F(WebServerTest, TextThatIsNotUtf8StillMakesAnEvent) {
    // The bytes ff and fe never occur in UTF-8, and the JSON library throws on them by default
    // when writing. The check covers only the text before them, leaving open how they are
    // replaced.
    update_tile(*board_, "198.18.0.3",
                [](UnitTile& tile) { tile.last_message = "bad \xff\xfe byte"; });
    start();
    EventReader reader(port_);
    auto first = reader.next();
    ASSERT_TRUE(first) << "no first event";
    ASSERT_EQ((*first)["tiles"].size(), 1U);
    const std::string message = (*first)["tiles"][0]["last_message"];
    EXPECT_EQ(message.rfind("bad ", 0), 0U) << message;
}

TEST_F(WebServerTest, ClosingTheBoardEndsTheStreamWithAClosedEvent) {
    start();
    EventReader reader(port_);
    // Takes the opening event off the queue, so the next one can only come from closing the board.
    ASSERT_TRUE(reader.next());
    close_board(*board_);
    auto last = reader.next();
    ASSERT_TRUE(last) << "no event when the board closed";
    EXPECT_EQ((*last)["closed"], true);
    EXPECT_TRUE(reader.ends()) << "the stream stayed open after the board closed";
}

TEST_F(WebServerTest, StoppingTheServerEndsAnOpenStream) {
    start();
    auto reader = std::make_unique<EventReader>(port_);
    ASSERT_TRUE(reader->next());
    // Runs on another thread so that the test can record a failure after kPatience if the open
    // stream keeps the server from stopping.
    auto stopped = std::async(std::launch::async, [this] { stop_web_server(*server_); });
    ASSERT_EQ(stopped.wait_for(kPatience), std::future_status::ready)
        << "stop_web_server did not return with a stream open";
    EXPECT_TRUE(reader->ends()) << "the stream stayed open after the server stopped";
    stop_web_server(*server_);  // the second time does nothing
}

struct AnswerCase {
    std::string name;
    std::string answer;  // "yes" or "no"
    bool taken;
    int status;
};

// GoogleTest prints a failing case's parameter with this operator; without it the output would be
// the struct's raw bytes.
std::ostream& operator<<(std::ostream& out, const AnswerCase& c) {
    return out << c.name;
}

class AnswerTest : public WebServerTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, ReachesTheLoopAndReturnsItsOutcome) {
    const AnswerCase& c = GetParam();
    start();
    add_question("198.18.0.4", 9, "Is the LED green?");
    // The POST below blocks until this thread settles the answer, so the loop must be running
    // before the request is sent. Its decision alone sets the reply: taken gives 200, not taken
    // gives 409 with the loop's message.
    StationLoop loop(*board_, [&](const WebAnswer&) {
        return WebAnswerOutcome{
            c.taken, c.taken ? "answered " + c.answer : "already answered no by operator"};
    });
    const Json body = {{"unit", "198.18.0.4"}, {"question_id", 9}, {"answer", c.answer}};
    auto result = client().Post("/api/answer", post_headers(), body.dump(), "application/json");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, c.status) << result->body;
    const Json reply = Json::parse(result->body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << result->body;
    EXPECT_EQ(reply["taken"], c.taken);
    EXPECT_EQ(reply["message"],
              c.taken ? "answered " + c.answer : "already answered no by operator");
    const auto taken = loop.taken();
    // Exactly one: a single click must not reach the loop twice.
    ASSERT_EQ(taken.size(), 1U);
    EXPECT_EQ(taken[0].unit, "198.18.0.4");
    EXPECT_EQ(taken[0].question_id, 9U);
    EXPECT_EQ(taken[0].answer, c.answer == "yes" ? 6 : 7);
    EXPECT_EQ(taken[0].by, "web page (127.0.0.1)");
}

INSTANTIATE_TEST_SUITE_P(Outcomes, AnswerTest,
                         testing::Values(AnswerCase{"yes taken", "yes", true, 200},
                                         AnswerCase{"no taken", "no", true, 200},
                                         AnswerCase{"yes too late", "yes", false, 409}),
                         [](const testing::TestParamInfo<AnswerCase>& info) {
                             // Test names may not contain spaces, so a case name such as "yes too
                             // late" has to be converted.
                             return testkit::readable_name(info.param.name);
                         });

TEST_F(WebServerTest, AnswerNotSettledIsServiceUnavailable) {
    start();
    // No question was put on the board, yet the answer must reach the loop: whether a question is
    // still open is for the loop to decide, not for the web server.
    StationLoop loop(*board_, [](const WebAnswer&) { return std::nullopt; });
    const Json body = {{"unit", "198.18.0.4"}, {"question_id", 1}, {"answer", "no"}};
    auto result = client().Post("/api/answer", post_headers(), body.dump(), "application/json");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 503) << result->body;
    const Json reply = Json::parse(result->body, nullptr, false);
    EXPECT_EQ(reply["taken"], false) << result->body;
    EXPECT_EQ(loop.taken().size(), 1U) << "the loop never saw the answer";
}

struct MalformedCase {
    std::string name;
    std::string body;
    std::string error_part;
};

std::ostream& operator<<(std::ostream& out, const MalformedCase& c) {
    return out << c.name;
}

class MalformedAnswerTest : public WebServerTest,
                            public testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedAnswerTest, IsRefusedNamingWhatIsWrong) {
    const MalformedCase& c = GetParam();
    start();
    // This loop accepts everything, so a body that got past the server's checks would come back as
    // 200 and be listed in taken().
    StationLoop loop(*board_, [](const WebAnswer&) { return WebAnswerOutcome{true, "taken"}; });
    auto result = client().Post("/api/answer", post_headers(), c.body, "application/json");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 400) << c.name << ": " << result->body;
    const Json reply = Json::parse(result->body, nullptr, false);
    ASSERT_TRUE(reply.is_object() && reply.contains("error")) << result->body;
    EXPECT_NE(reply["error"].get<std::string>().find(c.error_part), std::string::npos)
        << c.name << ": " << result->body;
    EXPECT_TRUE(loop.taken().empty()) << c.name << ": a malformed answer reached the loop";
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, MalformedAnswerTest,
    testing::Values(MalformedCase{"not JSON", "{\"unit\":", "not a JSON object"},
                    MalformedCase{"an array", "[1,2]", "not a JSON object"},
                    MalformedCase{"empty", "", "not a JSON object"},
                    MalformedCase{"no unit", R"({"question_id":1,"answer":"yes"})", "\"unit\""},
                    MalformedCase{"unit not an address",
                                  R"({"unit":"unit4","question_id":1,"answer":"yes"})", "\"unit\""},
                    MalformedCase{"question id a string",
                                  R"({"unit":"198.18.0.4","question_id":"1","answer":"yes"})",
                                  "\"question_id\""},
                    MalformedCase{"question id negative",
                                  R"({"unit":"198.18.0.4","question_id":-1,"answer":"yes"})",
                                  "\"question_id\""},
                    MalformedCase{"answer maybe",
                                  R"({"unit":"198.18.0.4","question_id":1,"answer":"maybe"})",
                                  "\"answer\""},
                    MalformedCase{"answer a number",
                                  R"({"unit":"198.18.0.4","question_id":1,"answer":6})",
                                  "\"answer\""}),
    [](const testing::TestParamInfo<MalformedCase>& info) {
        return testkit::readable_name(info.param.name);
    });

// Each case has one thing wrong and the rest right, for example a valid cookie where Origin is
// missing. The expected status and reason therefore do not depend on the order in which the server
// makes its checks.
struct RefusalCase {
    std::string name;
    bool with_token;
    std::string method;
    std::string path;
    std::string host;    // empty: the client's own
    std::string origin;  // empty: none; "own": the server's own
    std::string cookie;
    int status;
    // Only the start of the reason; more text may follow it before the status at the end of the
    // log line.
    std::string log_reason;
};

std::ostream& operator<<(std::ostream& out, const RefusalCase& c) {
    return out << c.name;
}

class RefusalTest : public WebServerTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, IsRefusedAndLoggedWithoutTheToken) {
    const RefusalCase& c = GetParam();
    start(c.with_token ? std::optional<std::string>(kToken) : std::nullopt);
    StationLoop loop(*board_, [](const WebAnswer&) { return WebAnswerOutcome{true, "taken"}; });
    httplib::Headers headers;
    if (!c.host.empty())
        headers.emplace("Host", c.host);
    if (c.origin == "own")
        headers.emplace("Origin", own_origin());
    else if (!c.origin.empty())
        headers.emplace("Origin", c.origin);
    if (!c.cookie.empty())
        headers.emplace("Cookie", c.cookie);
    auto http = client();
    // A well-formed answer, so a refusal can only come from the access checks and not from the
    // body.
    const Json answer = {{"unit", "198.18.0.4"}, {"question_id", 1}, {"answer", "yes"}};
    auto result = c.method == "POST" ? http.Post(c.path, headers, answer.dump(), "application/json")
                                     : http.Get(c.path, headers);
    expect_security_headers(result, c.name);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status) << c.name << ": " << result->body;
    EXPECT_TRUE(Json::parse(result->body, nullptr, false).contains("error")) << result->body;
    EXPECT_TRUE(loop.taken().empty()) << c.name << ": a refused answer reached the loop";
    // Read as soon as the reply is in, so the server has to write and flush its log line before it
    // answers.
    const std::string log = log_text();
    const std::string start =
        "diaghost: web: refused " + c.method + " " + c.path + " from 127.0.0.1: " + c.log_reason;
    const auto at = log.find(start);
    ASSERT_NE(at, std::string::npos) << c.name << ": the log was\n" << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // The line must end with the status: for 401 its last six characters are compared with "
    // (401)". The line is longer than that, since it begins with the text found above.
    const std::string status = " (" + std::to_string(c.status) + ")";
    EXPECT_EQ(line.substr(line.size() - status.size()), status) << line;
    EXPECT_EQ(log.find(kToken), std::string::npos) << c.name << ": the log shows the token";
    EXPECT_EQ(log.find("guessed-0123456789"), std::string::npos)
        << c.name << ": the log shows the cookie's value";
}

// The cookie as a browser returns it after login. The cases that must pass the token check send
// it, and the login test builds its expected Set-Cookie value from it.
const std::string kRight = std::string("diaghost_token=") + kToken;

INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalTest,
    testing::Values(RefusalCase{"events without token", true, "GET", "/events", "", "", "", 401,
                                "no token cookie"},
                    RefusalCase{"events with wrong token", true, "GET", "/events", "", "",
                                "diaghost_token=guessed-0123456789", 401, "wrong token"},
                    RefusalCase{"answer without token", true, "POST", "/api/answer", "", "own", "",
                                401, "no token cookie"},
                    RefusalCase{"answer without Origin", true, "POST", "/api/answer", "", "",
                                kRight, 403, "no Origin header"},
                    RefusalCase{"answer with foreign Origin", true, "POST", "/api/answer", "",
                                "http://evil.example", kRight, 403,
                                "Origin 'http://evil.example' does not match Host"},
                    RefusalCase{"answer without Origin on loopback", false, "POST", "/api/answer",
                                "", "", "", 403, "no Origin header"},
                    RefusalCase{"events with foreign Host on loopback", false, "GET", "/events",
                                "evil.example", "", "", 403,
                                "Host 'evil.example' is not a loopback name"},
                    RefusalCase{"page with foreign Host on loopback", false, "GET", "/",
                                "rebound.example:8080", "", "", 403,
                                "Host 'rebound.example:8080' is not a loopback name"}),
    [](const testing::TestParamInfo<RefusalCase>& info) {
        return testkit::readable_name(info.param.name);
    });

TEST_F(WebServerTest, LoginSetsAnHttpOnlyCookieThatOpensTheEvents) {
    start(kToken);
    auto http = client();
    auto wrong = http.Post("/login", post_headers(), R"({"token":"guessed-0123456789"})",
                           "application/json");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403) << wrong->body;
    EXPECT_FALSE(wrong->has_header("Set-Cookie"));
    EXPECT_EQ(log_text().find("guessed-0123456789"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("diaghost: web: refused POST /login from 127.0.0.1: "),
              std::string::npos)
        << log_text();

    // Not JSON at all, so it is a bad request (400) and not a wrong token (403).
    auto malformed = http.Post("/login", post_headers(), "token", "application/json");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 400) << malformed->body;

    const Json login = {{"token", kToken}};
    auto right = http.Post("/login", post_headers(), login.dump(), "application/json");
    ASSERT_TRUE(right);
    EXPECT_EQ(right->status, 204) << right->body;
    const std::string cookie = right->get_header_value("Set-Cookie");
    // The whole value is compared, attributes and their order included. HttpOnly keeps the cookie
    // from the page's scripts, and SameSite=Strict keeps browsers from sending it with requests
    // that other sites start.
    EXPECT_EQ(cookie, kRight + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(log_text().find(kToken), std::string::npos) << log_text();

    // A browser sends back only the name and value, so everything from the first semicolon on is
    // cut off.
    EventReader reader(port_, {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    EXPECT_EQ(reader.status(), 200);
    auto first = reader.next();
    ASSERT_TRUE(first) << "no first event with the login's cookie";
    EXPECT_EQ((*first)["reset"], true);
}

TEST_F(WebServerTest, StartRefusesWhatCannotServe) {
    start();
    // Keeps the default loopback address, so the port already in use is the only reason to fail.
    WebSettings taken;
    taken.port = port_;
    try {
        start_web_server(taken, *board_, log_);
        ADD_FAILURE() << "a second server bound the same port";
    } catch (const std::runtime_error& error) {
        // Compared as a prefix, because the system's own reason follows and differs between
        // platforms.
        const std::string expected = "web: bind 127.0.0.1:" + std::to_string(port_) + ": ";
        EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0U) << error.what();
    }
    WebSettings open;
    // This address means every network interface and so is not a loopback one. With port 0 a busy
    // port cannot be the cause, which leaves the missing token.
    open.address = "0.0.0.0";
    open.port = 0;
    try {
        start_web_server(open, *board_, log_);
        ADD_FAILURE() << "served beyond loopback without a token";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("needs a token"), std::string::npos)
            << error.what();
    }
}

}  // namespace
}  // namespace station
