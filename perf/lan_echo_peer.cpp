/*
 * Runs a UDP echo loop on a thread of its own. start_echo_peer prepares the socket inside the
 * namespace and hands it to the peer only once it is fully set up, then starts the loop. The loop
 * counts what it answers or drops in atomics, so other threads can read the counts while it runs.
 * The error string is plain, so read it only after stop_echo_peer has joined the thread.
 */
#include "lan_echo_peer.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "lan_netns.h"
#include "protocol/codes.h"
#include "protocol/header.h"

namespace lan {
namespace {

// How often the loop looks at its stop flag while nothing comes.
constexpr suseconds_t kStopCheckUs = 100000;

void answer_requests(EchoPeer& peer) {
    unsigned char datagram[wire::packet_capacity];
    while (!peer.stop.load()) {
        struct sockaddr_in source;
        socklen_t source_len = sizeof source;
        ssize_t received = recvfrom(peer.socket.get(), datagram, sizeof datagram, 0,
                                    reinterpret_cast<struct sockaddr*>(&source), &source_len);
        // A receive timeout arrives here as EAGAIN or EWOULDBLOCK and just leads back to the stop
        // check; other failures end the loop.
        if (received < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            peer.error = std::string("recvfrom: ") + std::strerror(errno);
            return;
        }
        // The size test comes first, so decode_header never looks at header bytes that were not
        // received.
        if (received < static_cast<ssize_t>(wire::header_size) ||
            wire::decode_header(datagram).length != received) {
            ++peer.malformed;
            continue;
        }
        // The host answers to the unit's port 8000, whatever port it sent from.
        source.sin_port = htons(wire::host_port);
        if (sendto(peer.socket.get(), datagram, static_cast<size_t>(received), 0,
                   reinterpret_cast<struct sockaddr*>(&source), sizeof source) != received) {
            peer.error = std::string("sendto: ") + std::strerror(errno);
            return;
        }
        if (wire::decode_header(datagram).command == wire::echo)
            ++peer.echoes;
        else
            ++peer.others;
    }
}

}  // namespace

EchoPeer::~EchoPeer() {
    stop_echo_peer(*this);
}

// A peer serves once: stop is never set back to false, and assigning to loop while it is still
// joinable would end the program.
std::string start_echo_peer(EchoPeer& peer, const std::string& ns) {
    std::string error;
    std::string entered = run_in_netns(ns, [&] {
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM, 0));
        if (!fd.valid()) {
            error = std::string("socket: ") + std::strerror(errno);
            return;
        }
        struct sockaddr_in local;
        std::memset(&local, 0, sizeof local);
        local.sin_family = AF_INET;
        local.sin_port = htons(wire::host_port);
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(fd.get(), reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
            error = std::string("bind: ") + std::strerror(errno);
            return;
        }
        // 0 s plus 100000 us: an idle loop wakes about every 0.1 s, which bounds how long
        // stop_echo_peer waits for it. Without the timeout, recvfrom could block forever and the
        // join with it.
        struct timeval wait = {0, kStopCheckUs};
        if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            error = std::string("setsockopt SO_RCVTIMEO: ") + std::strerror(errno);
            return;
        }
        // On the early returns above, fd closes the socket itself and the peer stays untouched.
        peer.socket = std::move(fd);
    });
    if (!entered.empty())
        return entered;
    if (!error.empty())
        return error;
    // The socket belongs to the station's namespace for good; any thread may use it.
    peer.loop = std::thread(answer_requests, std::ref(peer));
    return "";
}

// The order matters: the flag lets the loop finish, the join waits for it, and only then is the
// descriptor closed, so the loop never uses a closed or reused one. A second call, or one on a
// peer that never started, finds nothing to join.
void stop_echo_peer(EchoPeer& peer) {
    peer.stop = true;
    if (peer.loop.joinable())
        peer.loop.join();
    peer.socket.reset();
}

}  // namespace lan
