// station-reply-clock: records every datagram to or from the station's UDP
// port on a network device, with the kernel's time of each frame, for as long
// as COMMAND (the station, or restart-host running it) runs, so that reply
// times are measured where the units see them (request on the wire to reply
// on the wire). It only captures: pinning the station to a CPU and killing it
// are restart-host's.
//
//   station-reply-clock --capture FILE [--interface DEV] -- COMMAND ARGS...
//
// --interface (default br0) is the device to listen on, in the caller's own
// network namespace. SIGTERM and SIGINT are passed on to COMMAND. When
// COMMAND ends, the frames still queued are read, FILE is written (the format
// is in station_replies.h) and this program exits with COMMAND's exit status
// (128 + N for signal N).

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "protocol/codes.h"
#include "protocol/header.h"

namespace {

constexpr int kReceiveBuffer = 64 << 20;   // bytes: no frame lost to a burst
constexpr std::size_t kFrameBytes = 2048;  // larger than any frame on the bench's LAN
constexpr std::size_t kTextMax = 64;       // the appliance's reply capacity for the MAC

struct Options {
    std::string capture;
    std::string interface = "br0";
    std::vector<std::string> command;
};

[[noreturn]] void fail(const std::string& call) {
    std::fprintf(stderr, "station-reply-clock: %s: %s\n", call.c_str(), std::strerror(errno));
    std::exit(1);
}

std::int64_t realtime_ns() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// A packet socket on the device that receives (in both directions) only
// unfragmented UDP datagrams with port 8000 at either end, from the network
// header on, with the kernel's receive time of each.
int open_capture_socket(const std::string& interface) {
    const unsigned index = if_nametoindex(interface.c_str());
    if (index == 0)
        fail("if_nametoindex " + interface);
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0)
        fail("socket(AF_PACKET)");
    // Every protocol: frames the station sends reach only such sockets. The
    // filter keeps IPv4; offsets from its header (SOCK_DGRAM): protocol at 9, fragment
    // field at 6, ports after the header of 4 * IHL bytes.
    static sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PROTOCOL)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 0, 10),
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 8),
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1fff, 6, 0),
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, wire::host_port, 2, 0),
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, wire::host_port, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0)
        fail("setsockopt(SO_ATTACH_FILTER)");
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0)
        fail("setsockopt(SO_TIMESTAMPNS)");
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0 &&
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer) != 0)
        fail("setsockopt(SO_RCVBUF)");
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(index);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("bind(AF_PACKET " + interface + ")");
    return fd;
}

struct Frame {
    std::int64_t ns = 0;  // the kernel's time of the frame
    std::uint32_t source = 0;
    std::uint32_t destination = 0;  // both in network order
    std::uint16_t source_port = 0;
    std::uint16_t destination_port = 0;
    int command = -1;  // -1: no header (fewer than 8 bytes)
    int xid = -1;
    long length = -1;  // the header's length field
    std::string text;  // the text of a reply to the MAC request, else empty
    bool outgoing = false;
};

std::uint16_t be16(const unsigned char* at) {
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

// The frame's fields, or false for what is not a whole UDP datagram.
bool decode_frame(const unsigned char* packet, std::size_t size, Frame* frame) {
    if (size < 20)
        return false;
    const std::size_t ip_header = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
    if (ip_header < 20 || size < ip_header + 8)
        return false;
    std::memcpy(&frame->source, packet + 12, 4);
    std::memcpy(&frame->destination, packet + 16, 4);
    const unsigned char* udp = packet + ip_header;
    frame->source_port = be16(udp);
    frame->destination_port = be16(udp + 2);
    const unsigned char* payload = udp + 8;
    const std::size_t payload_size = size - ip_header - 8;
    if (payload_size >= wire::header_size) {
        const wire::Header header = wire::decode_header(payload);
        frame->command = header.command;
        frame->xid = header.xid;
        frame->length = header.length;
        if (frame->source_port == wire::host_port && frame->command == wire::get_mac_address) {
            for (std::size_t i = wire::header_size;
                 i < payload_size && i - wire::header_size < kTextMax; ++i) {
                const unsigned char c = payload[i];
                if (c == 0)
                    break;
                frame->text += (c > ' ' && c < 0x7f) ? static_cast<char>(c) : '?';
            }
        }
    }
    return true;
}

struct Capture {
    int fd = -1;
    std::vector<Frame> frames;
    unsigned long long kernel_drops = 0;
    unsigned long long kernel_frames = 0;

    // Reads every frame queued now.
    void drain() {
        std::array<unsigned char, kFrameBytes> packet{};
        std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
        for (;;) {
            sockaddr_ll from{};
            iovec vector{packet.data(), packet.size()};
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &vector;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            const ssize_t size = recvmsg(fd, &message, MSG_DONTWAIT | MSG_TRUNC);
            if (size < 0) {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                fail("recvmsg(AF_PACKET)");
            }
            Frame frame;
            frame.ns = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec at{};
                    std::memcpy(&at, CMSG_DATA(c), sizeof at);
                    frame.ns = static_cast<std::int64_t>(at.tv_sec) * 1000000000 + at.tv_nsec;
                }
            }
            if (frame.ns == 0)
                frame.ns = realtime_ns();
            frame.outgoing = from.sll_pkttype == PACKET_OUTGOING;
            const std::size_t kept = std::min(static_cast<std::size_t>(size), packet.size());
            if (from.sll_protocol != htons(ETH_P_IP) || !decode_frame(packet.data(), kept, &frame))
                continue;
            frames.push_back(std::move(frame));
        }
    }

    void read_statistics() {
        tpacket_stats statistics{};
        socklen_t size = sizeof statistics;
        if (getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &statistics, &size) == 0) {
            kernel_frames += statistics.tp_packets;
            kernel_drops += statistics.tp_drops;
        }
    }
};

std::string address_text(std::uint32_t network_order) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr address{};
    address.s_addr = network_order;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Writes the capture beside the path and renames it into place.
bool write_capture(const std::string& path, const Capture& capture) {
    const std::string temporary = path + ".new";
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "station-reply-clock: fopen %s: %s\n", temporary.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::fprintf(file,
                 "# station-reply-clock capture: frame NS SOURCE PORT DESTINATION PORT "
                 "COMMAND XID LENGTH TEXT\n");
    for (const Frame& frame : capture.frames)
        std::fprintf(file, "frame %lld %s %u %s %u %d %d %ld %s\n",
                     static_cast<long long>(frame.ns), address_text(frame.source).c_str(),
                     frame.source_port, address_text(frame.destination).c_str(),
                     frame.destination_port, frame.command, frame.xid, frame.length,
                     frame.text.empty() ? "-" : frame.text.c_str());
    std::fprintf(file, "end frames %zu kernel_frames %llu kernel_drops %llu\n",
                 capture.frames.size(), capture.kernel_frames, capture.kernel_drops);
    const bool written = std::fflush(file) == 0 && std::ferror(file) == 0;
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "station-reply-clock: write %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

// Starts the command with the signals held here unblocked again.
pid_t start_child(const Options& options, const sigset_t& original_mask) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &original_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    for (const std::string& word : options.command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        errno = failed;
        fail("exec " + options.command[0]);
    }
    return pid;
}

int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return 1;
}

// Captures until the command ends; its exit status.
int capture_while_running(const Options& options) {
    if (options.command.empty())
        throw harness::UsageError("no COMMAND after --");
    sigset_t held;
    sigemptyset(&held);
    for (int signal_number : {SIGCHLD, SIGTERM, SIGINT})
        sigaddset(&held, signal_number);
    sigset_t original_mask;
    if (sigprocmask(SIG_BLOCK, &held, &original_mask) != 0)
        fail("sigprocmask");
    const int signals = signalfd(-1, &held, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0)
        fail("signalfd");

    Capture capture;
    capture.fd = open_capture_socket(options.interface);
    const pid_t child = start_child(options, original_mask);
    int wait_status = 0;
    while (waitpid(child, &wait_status, WNOHANG) != child) {
        pollfd waits[2] = {{capture.fd, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(waits, 2, -1) < 0 && errno != EINTR)
            fail("poll");
        capture.drain();
        signalfd_siginfo info{};
        while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const auto signal_number = static_cast<int>(info.ssi_signo);
            if (signal_number == SIGTERM || signal_number == SIGINT)
                kill(child, signal_number);
        }
    }
    // What the child sent last is queued by now: its sendto returned before it ended.
    capture.drain();
    capture.read_statistics();
    if (!write_capture(options.capture, capture))
        return 1;
    return exit_status_of(wait_status);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    return harness::main_of({"station-reply-clock",
                             {harness::text("--capture", "FILE", &options.capture),
                              harness::text("--interface", "DEV", &options.interface)},
                             "--capture FILE [--interface DEV] -- COMMAND ARGS...",
                             false,
                             &options.command},
                            argc, argv, [&] {
                                if (options.capture.empty())
                                    throw harness::UsageError("--capture: missing");
                                return capture_while_running(options);
                            });
}
