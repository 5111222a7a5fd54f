/*
 * Shares one board between the station's loop and the web threads under a single mutex. Each
 * change raises the board's version and stamps the tile or header with it, so a reader that passes
 * back its last version gets just what is newer. Answers go the other way: post_web_answer queues
 * one under a ticket, rings the pipe and sleeps until settle_web_answer stores an outcome for that
 * ticket. Readers and posters share one condition variable, so changes wake them all and each
 * rechecks its own condition.
 */
#include "live_board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace station {

namespace {

long long wall_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void set_non_blocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("fcntl O_NONBLOCK: ") + std::strerror(errno));
    // Keeps the pipe from being inherited by programs the station executes.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
        throw std::runtime_error(std::string("fcntl FD_CLOEXEC: ") + std::strerror(errno));
}

}  // namespace

std::unique_ptr<LiveBoard> make_live_board(const std::string& station_name) {
    auto board = std::make_unique<LiveBoard>();
    int fds[2];
    if (pipe(fds) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // Owned before anything else can throw, so a failure below closes both ends.
    board->wake_read.reset(fds[0]);
    board->wake_write.reset(fds[1]);
    set_non_blocking(fds[0]);
    set_non_blocking(fds[1]);
    board->header.station_name = station_name;
    board->header.started_wall_ms = wall_ms();
    // Starting at 1 makes a reader that holds version 0 get the header at once.
    board->version = 1;
    board->header_version = 1;
    return board;
}

void update_tile(LiveBoard& board, const std::string& unit,
                 const std::function<void(UnitTile&)>& change) {
    in_addr address{};
    if (inet_pton(AF_INET, unit.c_str(), &address) != 1)
        return;
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        UnitTile& tile = board.tiles[ntohl(address.s_addr)];
        tile.unit = unit;
        // Runs with the mutex held, so change must not call another function that locks this
        // board.
        change(tile);
        tile.changed = ++board.version;
    }
    board.changed_or_settled.notify_all();
}

void set_board_alarm(LiveBoard& board, const std::string& alarm) {
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        // Setting the same alarm again leaves the version alone, so no reader is woken for
        // nothing.
        if (board.header.alarm == alarm)
            return;
        board.header.alarm = alarm;
        board.header_version = ++board.version;
    }
    board.changed_or_settled.notify_all();
}

int board_wake_fd(const LiveBoard& board) {
    return board.wake_read.fd;
}

std::vector<WebAnswer> take_web_answers(LiveBoard& board) {
    char drain[64];
    // Drained before the inbox is taken: an answer posted in between leaves its byte and wakes the
    // loop again. The other way round, that byte could be swallowed while its answer stayed
    // behind. The non-blocking read ends the loop once the pipe is empty.
    while (read(board.wake_read.fd, drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> lock(board.mutex);
    std::vector<WebAnswer> answers(board.inbox.begin(), board.inbox.end());
    board.inbox.clear();
    return answers;
}

void settle_web_answer(LiveBoard& board, std::uint64_t ticket, WebAnswerOutcome outcome) {
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        if (board.waiting.count(ticket) == 0)
            return;  // its poster gave up waiting
        board.outcomes[ticket] = std::move(outcome);
    }
    board.changed_or_settled.notify_all();
}

void close_board(LiveBoard& board) {
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        board.closed = true;
        // A reader woken by closing thus sees a newer version as well as the closed flag.
        ++board.version;
    }
    board.changed_or_settled.notify_all();
}

std::optional<WebAnswerOutcome> post_web_answer(LiveBoard& board, WebAnswer answer,
                                                std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(board.mutex);
    if (board.closed)
        return std::nullopt;
    const std::uint64_t ticket = board.next_ticket++;
    answer.ticket = ticket;
    board.inbox.push_back(std::move(answer));
    board.waiting.insert(ticket);
    // A full pipe already wakes the loop: the byte is only a doorbell.
    const char bell = 1;
    if (write(board.wake_write.fd, &bell, 1) < 0 && errno != EAGAIN) {
        // The loop still takes the inbox at its next turn (it polls at least
        // four times a second).
    }
    const bool settled = board.changed_or_settled.wait_for(
        lock, wait, [&] { return board.closed || board.outcomes.count(ticket) != 0; });
    // Done under the same lock as the wait's end, so a late settle finds no ticket and leaves no
    // outcome that nobody would collect.
    board.waiting.erase(ticket);
    auto found = board.outcomes.find(ticket);
    // Closing also ends the wait as settled, so the outcome itself must be looked for; one stored
    // before closing is still returned.
    if (!settled || found == board.outcomes.end())
        return std::nullopt;
    WebAnswerOutcome outcome = std::move(found->second);
    board.outcomes.erase(found);
    return outcome;
}

BoardView board_changes_since(LiveBoard& board, std::uint64_t version,
                              std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(board.mutex);
    board.changed_or_settled.wait_for(lock, wait,
                                      [&] { return board.closed || board.version > version; });
    BoardView view;
    view.version = board.version;
    view.closed = board.closed;
    view.now_wall_ms = wall_ms();
    // Reached after a timeout or on a closed board; the header and tiles stay empty.
    if (board.version == version)
        return view;
    view.header_changed = board.header_version > version;
    view.header = board.header;
    for (const auto& [key, tile] : board.tiles) {
        if (tile.changed > version)
            view.tiles.push_back(tile);
    }
    return view;
}

}  // namespace station
