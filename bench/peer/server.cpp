/*
 * Runs the host's receive loop on one thread: wait for the socket or the stop descriptor, read a
 * datagram, decide the reply, log it, send it. A well-formed request is looked up in the reply
 * cache first, and only a new one goes to build_reply, so a remembered repeat cannot advance the
 * script. PeerState and the cache belong to one serve_peer call, and a later call starts over at
 * the first scripted answer.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>

#include "reply.h"
#include "reply_cache.h"
#include "request_log.h"

namespace peer {
namespace {

// Must follow the failed call directly, before another library call can change errno.
[[noreturn]] void throw_errno(const std::string& call) {
    throw std::runtime_error(call + ": " + std::strerror(errno));
}

void write_log_line(std::FILE* log, const std::string& line) {
    if (!log)
        return;
    std::fputs(line.c_str(), log);
    std::fputc('\n', log);
    std::fflush(log);
}

}  // namespace

void serve_peer(const os::UniqueFd& socket, int stop_fd, const PeerScript& script,
                const ServeOptions& options) {
    PeerState state;
    ReplyCache cache;
    os::Datagram request;
    for (;;) {
        pollfd waits[2] = {{socket.fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw_errno("poll");
        }
        // Looked at before the socket, so a stop wins over waiting requests, which stay unread.
        // Any event counts, including the hang-up when a pipe's write end is closed.
        if (waits[1].revents != 0)
            return;
        if ((waits[0].revents & POLLIN) == 0)
            continue;

        if (!os::receive_datagram(socket, request))
            continue;
        // Own address on the receiving interface: the reply's source.
        in_addr local = request.local;
        if (local.s_addr == htonl(INADDR_ANY))
            os::interface_address(request.interface_index, local);
        const std::uint8_t* bytes = request.bytes.data();
        const std::size_t size = request.bytes.size();
        RequestEvent event;
        event.from = os::address_text(request.from.sin_addr) + ":" +
                     std::to_string(ntohs(request.from.sin_port));
        event.to = os::address_text(request.destination);

        std::optional<std::vector<std::uint8_t>> reply;
        // A malformed datagram goes past the cache, so sending it twice logs duplicate as false
        // both times.
        if (is_well_formed_request(bytes, size)) {
            const std::uint32_t source = request.from.sin_addr.s_addr;
            if (const CachedReply* cached = find_cached_reply(cache, source, bytes, size)) {
                event.duplicate = true;
                // Copies silence as well: an empty optional here leaves the repeat unanswered.
                reply = cached->reply;
            } else {
                const ReplyContext context{os::address_text(local),
                                           format_host_time(std::time(nullptr))};
                reply = build_reply(script, state, context, bytes, size);
                remember_reply(cache, {source, {bytes, bytes + size}, reply});
            }
        }
        // Logged before the reply leaves: whoever got the reply finds its line.
        event.replied = reply.has_value();
        write_log_line(options.log, format_request_log(event, bytes, size));
        if (!reply)
            continue;
        // From the address the request came in on: the appliance takes replies
        // only from the address it talks to.
        try {
            os::send_datagram(socket, request.from.sin_addr, options.reply_port, local, *reply);
        } catch (const std::runtime_error& failure) {
            std::fprintf(stderr, "bench-peer: %s\n", failure.what());
        }
    }
}

}  // namespace peer
