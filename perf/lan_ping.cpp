/*
 * Times one lock-step pass of echo requests over UDP: ping_pong builds a request per size,
 * exchange sends it and waits for the same bytes, and the first error ends the pass. Errors travel
 * as text, an empty string meaning success. The transaction counter is shared by the passes of the
 * whole process and has no lock, so passes must run one after another.
 */
#include "lan_ping.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "diagnostics/lantest.h"
#include "hostlink/pktsend.h"
#include "lan_cpu_clock.h"
#include "system/unique_fd.h"

namespace lan {
namespace {

// Reads errno, so it has to be called before anything else that may change it.
std::string failed(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

// Takes address in network byte order but port in host order.
struct sockaddr_in ipv4_address(in_addr_t address, int port) {
    struct sockaddr_in sin;
    std::memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = address;
    return sin;
}

// A socket bound to the appliance's port 8000, the one replies come to.
UniqueFd open_reply_socket(std::string& error) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM, 0));
    if (!fd.valid()) {
        error = failed("socket");
        return fd;
    }
    struct sockaddr_in local = ipv4_address(htonl(INADDR_ANY), DIAG_PORT);
    if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        error = failed("bind");
        // The caller tells failure by an invalid descriptor; the error text is taken first, while
        // errno still belongs to bind.
        fd.reset();
    }
    return fd;
}

// Transaction numbers run on from pass to pass, so a late reply from an
// earlier pass is never taken for a current one.
uint16_t next_xid = 0;

// Clamped at 0 because a negative timeout makes poll wait without limit. Part milliseconds are
// dropped: with 0.6 ms left poll only looks and returns.
int ms_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

// Sends request from send_fd and waits on reply_fd for the same bytes back,
// sending again after each wait_ms without them as the appliance's link does
// (*resends counts the repeats). A late reply to an earlier request is passed over.
std::string exchange(int send_fd, int reply_fd, const struct sockaddr_in& host,
                     const unsigned char* request, int request_len, int wait_ms, int* resends) {
    const uint16_t xid = decode_header(request).xid;
    unsigned char reply[PKT_BUF_LEN];
    for (int send = 0; send < MAX_SENDS; ++send) {
        if (send > 0)
            ++*resends;
        if (sendto(send_fd, request, static_cast<size_t>(request_len), 0,
                   reinterpret_cast<const struct sockaddr*>(&host), sizeof host) != request_len)
            return failed("sendto");
        // Each send gets a fresh deadline, set outside the inner loop so that signals and late
        // replies do not stretch it: with wait_ms 1000 and a stale reply at 300 ms, the next poll
        // waits at most 700 ms.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            struct pollfd watched = {reply_fd, POLLIN, 0};
            int ready = poll(&watched, 1, ms_until(deadline));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready < 0)
                return failed("poll");
            // Leaves only the inner loop, which leads to the next send.
            if (ready == 0)
                break;
            struct sockaddr_in source;
            socklen_t source_len = sizeof source;
            ssize_t received = recvfrom(reply_fd, reply, sizeof reply, 0,
                                        reinterpret_cast<struct sockaddr*>(&source), &source_len);
            if (received < 0)
                return failed("recvfrom");
            // The length is tested first, so a header is decoded only from bytes that arrived; a
            // shorter datagram goes on to the length comparison.
            if (received >= PKT_HDR_LEN && decode_header(reply).xid != xid)
                continue;
            // A reply with the right number but other contents ends the exchange at once, without
            // another send.
            if (received != request_len ||
                std::memcmp(reply, request, static_cast<size_t>(request_len)) != 0)
                return "recvfrom: the reply differs from the request";
            return "";
        }
    }
    return "poll: no reply after " + std::to_string(MAX_SENDS) + " sends, " +
           std::to_string(wait_ms) + " ms each";
}

}  // namespace

PingResult ping_pong(SocketUse use, const std::string& host_address, int wait_ms) {
    PingResult result;
    struct sockaddr_in host = ipv4_address(0, DIAG_PORT);
    if (inet_pton(AF_INET, host_address.c_str(), &host.sin_addr) != 1) {
        result.error = "inet_pton: not an IPv4 address: " + host_address;
        return result;
    }
    unsigned char pattern[ECHO_BUFFER_SIZE];
    fill_echo_pattern(pattern, ECHO_BUFFER_SIZE);
    unsigned char request[PKT_BUF_LEN];

    // Stays invalid for per_exchange. For kept_open it is opened before the clock starts, so its
    // cost is not timed.
    UniqueFd kept;
    if (use == SocketUse::kept_open) {
        kept = open_reply_socket(result.error);
        if (!kept.valid())
            return result;
    }
    const double cpu_start = own_thread_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    for (int size = 0; size < ECHO_MAX_SIZE; ++size) {
        // One number per size, shared by the resends of that request, so an answer to the first
        // send still counts after a second. The spare answer may then wait in a kept socket, where
        // the next exchange skips it. The counter wraps from 65535 to 0.
        int request_len = build_request(request, CMD_ECHO, next_xid++, pattern, size);
        if (use == SocketUse::kept_open) {
            result.error = exchange(kept.get(), kept.get(), host, request, request_len, wait_ms,
                                    &result.resends);
        } else {
            // As the appliance's link does: an unbound socket to send from, a
            // bound one to hear the reply on, both closed after the exchange.
            UniqueFd sender(socket(AF_INET, SOCK_DGRAM, 0));
            if (!sender.valid()) {
                result.error = failed("socket");
                break;
            }
            // Bound before the send, so the reply finds a socket waiting. Being declared after
            // sender, it is destroyed first.
            UniqueFd receiver = open_reply_socket(result.error);
            if (!receiver.valid())
                break;
            result.error = exchange(sender.get(), receiver.get(), host, request, request_len,
                                    wait_ms, &result.resends);
        }
        // exchanges counts only finished sizes: a failure at size 5 leaves it at 5, for sizes 0 to
        // 4.
        if (!result.error.empty()) {
            result.error = "size " + std::to_string(size) + ": " + result.error;
            break;
        }
        ++result.exchanges;
    }
    // Reached after a break too, so a failed pass still reports the time it took.
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpu_seconds = own_thread_cpu_seconds() - cpu_start;
    return result;
}

}  // namespace lan
