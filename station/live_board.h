#pragma once
// The station's live state as the operator's web page shows it: one tile per
// unit heard since the station started, the questions waiting on them, and
// the answers the page gives back. The station's loop writes it; the web
// server's threads read it and post answers into it. Every function locks the
// board itself, so neither side ever waits on the other for long: the loop
// learns of answers through wake_fd, which it polls with its socket.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "posix/unique_fd.h"

namespace station {

// A question a unit waits on, as the page offers it.
struct TileQuestion {
    std::uint64_t id = 0;  // unique in the station's life; what an answer names
    std::string text;      // the unit's own text: shown as text, never as markup
    long long asked_wall_ms = 0;
};

// The last answer given to a unit's question, and by whom.
struct TileAnswer {
    std::string question;
    int answer = 0;  // 6 yes, 7 no (what the unit is sent)
    std::string by;  // "operator" (the terminal), "web page (ADDRESS)", "script", ...
    long long at_wall_ms = 0;
};

struct UnitTile {
    std::string unit;                    // its IPv4 address, the console's label
    std::optional<std::string> mac;      // once reported or given
    std::optional<std::int64_t> run_id;  // its current or last run
    std::string step;                    // the title of the step it runs (its last title message)
    std::string last_message;
    int last_status = 0;                  // of last_message
    long long run_started_wall_ms = 0;    // 0 before any run
    long long run_ended_wall_ms = 0;      // 0 while the run goes on
    std::string verdict;                  // "running", PASS, FAIL, INCOMPLETE; empty before a run
    std::string verdict_reason;           // why a run is not PASS
    std::vector<TileQuestion> questions;  // waiting, oldest first
    std::optional<TileAnswer> last_answer;
    long long last_heard_wall_ms = 0;
    std::uint64_t changed = 0;  // the board's version at its last change
};

// What the station says about itself on the page's header.
struct BoardHeader {
    std::string station_name;
    long long started_wall_ms = 0;
    std::string alarm;  // the standing alarm (database writes failing); empty when none
};

// An answer from the web page, waiting for the station's loop.
struct WebAnswer {
    std::uint64_t ticket = 0;  // set by post_web_answer
    std::string unit;
    std::uint64_t question_id = 0;
    int answer = 0;  // 6 yes, 7 no
    std::string by;  // who answered, as recorded: "web page (ADDRESS)"
};

// What the station's loop made of a web answer.
struct WebAnswerOutcome {
    bool taken = false;   // this answer is the one the unit gets
    std::string message;  // for the page: "answered yes", "already answered no by operator", ...
};

// What a reader of the board gets: the tiles changed since the version it
// had (all of them for version 0), in address order.
struct BoardView {
    std::uint64_t version = 0;  // pass it back to get the next changes
    bool closed = false;        // the station stops: no more changes will come
    bool header_changed = false;
    BoardHeader header;
    std::vector<UnitTile> tiles;
    long long now_wall_ms = 0;  // the station's clock when the view was taken
};

struct LiveBoard {
    std::mutex mutex;
    std::condition_variable changed_or_settled;
    std::uint64_t version = 0;
    std::uint64_t header_version = 0;  // the version at the header's last change
    BoardHeader header;
    std::map<std::uint32_t, UnitTile> tiles;  // by address in host order: listed in address order
    bool closed = false;
    std::deque<WebAnswer> inbox;
    std::set<std::uint64_t> waiting;                     // tickets whose poster still waits
    std::map<std::uint64_t, WebAnswerOutcome> outcomes;  // settled, not yet collected
    std::uint64_t next_ticket = 1;
    os::UniqueFd wake_read;  // readable while the inbox holds answers
    os::UniqueFd wake_write;
};

// A board for the station named station_name (its wake pipe made
// non-blocking). Throws std::runtime_error naming the call that failed.
std::unique_ptr<LiveBoard> make_live_board(const std::string& station_name);

// --- the station's loop ---

// Changes the tile of unit (made when new) and marks it changed for readers.
// unit must be a dotted IPv4 address; any other text is ignored.
void update_tile(LiveBoard& board, const std::string& unit,
                 const std::function<void(UnitTile&)>& change);

// Sets the standing alarm (empty: none).
void set_board_alarm(LiveBoard& board, const std::string& alarm);

// The descriptor the loop polls: readable while answers wait.
int board_wake_fd(const LiveBoard& board);

// Takes every answer waiting (and empties the wake pipe).
std::vector<WebAnswer> take_web_answers(LiveBoard& board);

// Tells the page that posted ticket what became of its answer.
void settle_web_answer(LiveBoard& board, std::uint64_t ticket, WebAnswerOutcome outcome);

// The station stops: readers and posters waiting are woken and told so.
void close_board(LiveBoard& board);

// --- the web server's threads ---

// Posts an answer and waits up to wait for the loop to settle it; nothing when
// it did not in time or the station stops (the answer may still be taken).
std::optional<WebAnswerOutcome> post_web_answer(LiveBoard& board, WebAnswer answer,
                                                std::chrono::milliseconds wait);

// The changes after version: at once when there are some, otherwise after
// waiting up to wait for one (an empty view then, with the same version).
BoardView board_changes_since(LiveBoard& board, std::uint64_t version,
                              std::chrono::milliseconds wait);

}  // namespace station
