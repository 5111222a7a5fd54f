#include "hostlink/pktsend.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "protocol/payloads.h"
#include "sequence/text_io.h"
#include "system/command.h"
#include "system/unique_fd.h"

int32_t host_xid = 0;
char srv_addr[32] = "";
char host_name[32] = "";

namespace {

constexpr const char* kAddressTool = "/usr/bin/getipaddressfromifconfig";
constexpr const char* kAddressFile = "/tmp/ipaddress";
constexpr const char* kBroadcastAddress = "255.255.255.255";

// Transaction numbers of requests that were sent more than once: a datagram
// carrying one of them in a later exchange is a late answer to an old request.
constexpr int kRepeatedXidSlots = 64;
struct RepeatedXids {
    uint16_t xids[kRepeatedXidSlots];
    int count = 0;  // slots in use
    int next = 0;   // slot to overwrite when all are in use
};
RepeatedXids repeated_xids;

bool is_repeated_xid(uint16_t xid) {
    for (int i = 0; i < repeated_xids.count; ++i) {
        if (repeated_xids.xids[i] == xid)
            return true;
    }
    return false;
}

void remember_repeated_xid(uint16_t xid) {
    if (is_repeated_xid(xid))
        return;
    if (repeated_xids.count < kRepeatedXidSlots) {
        repeated_xids.xids[repeated_xids.count++] = xid;
        return;
    }
    repeated_xids.xids[repeated_xids.next] = xid;
    repeated_xids.next = (repeated_xids.next + 1) % kRepeatedXidSlots;
}

// A new request reuses xid once the counter has wrapped: its replies are current.
void forget_repeated_xid(uint16_t xid) {
    for (int i = 0; i < repeated_xids.count; ++i) {
        if (repeated_xids.xids[i] == xid) {
            repeated_xids.xids[i] = repeated_xids.xids[--repeated_xids.count];
            repeated_xids.next = 0;
            return;
        }
    }
}

long long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The payload sizes of protocol/payloads.h, as the link's int lengths.
constexpr int kIntegerReply = static_cast<int>(wire::integer_reply);
constexpr int kVideoBarsPayload = static_cast<int>(wire::video_bars_payload);
constexpr int kVideoBarsOffPayload = static_cast<int>(wire::video_bars_off_payload);

// A payload buffer owned by the request function that fills it.
using PayloadBuffer = std::unique_ptr<unsigned char[]>;

PayloadBuffer allocate_payload(size_t size) {
    return PayloadBuffer(new (std::nothrow) unsigned char[size]());
}

// Waits until recv_socket is readable or deadline_ms passes. Returns 1 when
// readable, 0 at the deadline, -1 when poll fails.
int wait_readable(int recv_socket, long long deadline_ms) {
    for (;;) {
        long long remaining = deadline_ms - monotonic_ms();
        if (remaining <= 0)
            return 0;
        struct pollfd watched;
        watched.fd = recv_socket;
        watched.events = POLLIN;
        watched.revents = 0;
        int ready = poll(&watched, 1, static_cast<int>(std::min(remaining, 60000LL)));
        if (ready > 0)
            return 1;
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "poll: %s\n", std::strerror(errno));
            return -1;
        }
    }
}

// What one exchange sends, and to whom.
struct Exchange {
    const unsigned char* request;  // the datagram as sent
    int request_len;
    uint16_t xid;
    bool broadcast;
};

// True when the datagram from source is not the host's reply to this exchange.
bool skip_datagram(const Exchange& exchange, const unsigned char* datagram, long received,
                   const struct sockaddr_in& source) {
    char source_text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &source.sin_addr, source_text, sizeof source_text);
    if (host_name[0] != '\0' && std::strcmp(source_text, host_name) == 0)
        return true;
    if (!exchange.broadcast && std::strcmp(source_text, srv_addr) != 0)
        return true;
    // A broadcast's own copy, when the own address is unknown, is recognised by
    // its bytes; so is another unit's identical request (units that start
    // together all discover with xid 0), which is not the host's reply either.
    if (exchange.broadcast && received == exchange.request_len &&
        std::memcmp(datagram, exchange.request, static_cast<size_t>(received)) == 0)
        return true;
    if (received >= PKT_HDR_LEN) {
        PKT_REQ header = decode_header(datagram);
        if (header.xid != exchange.xid && is_repeated_xid(header.xid))
            return true;
    }
    return false;
}

// A socket for sending the request to destination (the host's address, or
// every host when broadcast). Invalid after saying why.
UniqueFd open_send_socket(bool broadcast, struct sockaddr_in* destination) {
    UniqueFd send_socket(socket(AF_INET, SOCK_DGRAM, 0));
    if (!send_socket.valid()) {
        std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
        return send_socket;
    }
    std::memset(destination, 0, sizeof *destination);
    destination->sin_family = AF_INET;
    destination->sin_port = htons(DIAG_PORT);
    if (inet_pton(AF_INET, srv_addr, &destination->sin_addr) != 1)
        destination->sin_addr.s_addr = htonl(INADDR_ANY);
    if (broadcast)
        SetupBroadcast(send_socket.get(), destination);
    return send_socket;
}

// A socket bound to the protocol's port, where the host's replies arrive.
// Invalid after saying why.
UniqueFd open_reply_socket() {
    UniqueFd recv_socket(socket(AF_INET, SOCK_DGRAM, 0));
    if (!recv_socket.valid()) {
        std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
        return recv_socket;
    }
    struct sockaddr_in local;
    std::memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(DIAG_PORT);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(recv_socket.get(), reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "bind: %s\n", std::strerror(errno));
        return UniqueFd();
    }
    return recv_socket;
}

// How often a request is sent, and how long each send waits for the reply: an
// operator question waits its whole time out in resends.
struct Sends {
    int count;
    int interval_ms;
};

Sends sends_for(int cmd) {
    const LinkTimings& timings = link_timings();
    if ((cmd & 0xFFFF) == CMD_MESSAGE_BOX)
        return {std::max(1, timings.question_wait_ms / std::max(1, timings.question_resend_ms)),
                timings.question_resend_ms};
    return {std::max(1, timings.max_sends), timings.reply_wait_ms};
}

// Where the reply's payload goes: data (capacity bytes); length is what came.
struct Reply {
    void* data;
    int capacity;
    int length;
};

// Waits until deadline_ms for the host's reply to exchange on recv_socket,
// passing over every datagram that is not it. Returns 1 with the reply's
// payload in reply, 0 when the deadline passed, -1 when waiting failed.
int await_reply(int recv_socket, const Exchange& exchange, long long deadline_ms, Reply& reply) {
    unsigned char datagram[PKT_BUF_LEN];
    for (;;) {
        int ready = wait_readable(recv_socket, deadline_ms);
        if (ready <= 0)
            return ready;
        struct sockaddr_in source;
        socklen_t source_len = sizeof source;
        std::memset(&source, 0, sizeof source);
        ssize_t received = recvfrom(recv_socket, datagram, sizeof datagram, 0,
                                    reinterpret_cast<struct sockaddr*>(&source), &source_len);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "recvfrom: %s\n", std::strerror(errno));
            return -1;
        }
        if (skip_datagram(exchange, datagram, received, source))
            continue;
        int copied = take_reply(datagram, received, reply.data, reply.capacity);
        if (copied < 0)
            continue;
        reply.length = copied;
        return 1;
    }
}

// Finds the host by broadcast and keeps its address in srv_addr. Returns 0, or
// nonzero when no dotted address came back (srv_addr stays empty).
int discover_srv_addr() {
    char reply[sizeof srv_addr];
    reply[0] = '\0';
    int rc = issue_text_request(CMD_DISCOVER_HOST, reply, static_cast<int>(sizeof reply));
    if (rc != 0)
        return rc;
    if (!is_dotted_ipv4(reply))
        return -1;
    std::snprintf(srv_addr, sizeof srv_addr, "%s", reply);
    return 0;
}

}  // namespace

int IssueSendRequest(int cmd, void* data_buf, int req_data_len, int* reply_data_len,
                     int broadcast) {
    if (host_name[0] == '\0')
        GetOurHostAddress();
    if (srv_addr[0] == '\0' && broadcast == 0) {
        if (discover_srv_addr() != 0)
            broadcast = 1;
    }

    struct sockaddr_in destination;
    UniqueFd send_socket = open_send_socket(broadcast != 0, &destination);
    if (!send_socket.valid())
        return -1;

    unsigned char request[PKT_BUF_LEN];
    uint16_t xid = static_cast<uint16_t>(static_cast<uint32_t>(host_xid) & 0xFFFFu);
    host_xid = static_cast<int32_t>(static_cast<uint32_t>(host_xid) + 1u);
    forget_repeated_xid(xid);
    int request_len =
        build_request(request, cmd, xid, data_buf, req_data_len > 0 ? req_data_len : 0);
    if (request_len < 0)
        return -1;

    UniqueFd recv_socket = open_reply_socket();
    if (!recv_socket.valid())
        return -1;

    const Exchange exchange{request, request_len, xid, broadcast != 0};
    const Sends sends = sends_for(cmd);
    Reply reply{data_buf, reply_data_len != nullptr ? *reply_data_len : 0, 0};
    for (int send = 0; send < sends.count; ++send) {
        ssize_t sent = sendto(send_socket.get(), request, static_cast<size_t>(request_len), 0,
                              reinterpret_cast<struct sockaddr*>(&destination), sizeof destination);
        if (sent <= 0) {
            std::fprintf(stderr, "sendto: %s\n", sent < 0 ? std::strerror(errno) : "nothing sent");
            break;
        }
        if (send == 1)
            remember_repeated_xid(xid);
        const int got =
            await_reply(recv_socket.get(), exchange, monotonic_ms() + sends.interval_ms, reply);
        if (got < 0)
            break;
        if (got > 0) {
            if (reply_data_len != nullptr)
                *reply_data_len = reply.length;
            return 0;
        }
    }
    return -1;
}

int build_request(unsigned char* packet, int cmd, uint16_t xid, const void* payload,
                  int payload_len) {
    if (payload_len < 0 || payload_len > PKT_MAX_PAYLOAD)
        return -1;
    PKT_REQ header;
    header.command = static_cast<uint16_t>(cmd & 0xFFFF);
    header.xid = xid;
    header.length = PKT_HDR_LEN + payload_len;
    encode_header(header, packet);
    if (payload_len > 0)
        std::memcpy(packet + PKT_HDR_LEN, payload, static_cast<size_t>(payload_len));
    return header.length;
}

int fill_status_payload(unsigned char* out, int status, const char* text) {
    size_t text_len = std::strlen(text);
    put_int32_le(out, status);
    std::memcpy(out + wire::status_text_offset, text, text_len + 1);
    return static_cast<int>(text_len + wire::min_status_payload);
}

int take_reply(const unsigned char* datagram, long received, void* data_buf, int capacity) {
    if (received < PKT_HDR_LEN)
        return -1;
    PKT_REQ header = decode_header(datagram);
    if (header.length < PKT_HDR_LEN || header.length > received)
        return -1;
    int copied = std::min(header.length - PKT_HDR_LEN, std::max(capacity, 0));
    if (copied > 0)
        std::memcpy(data_buf, datagram + PKT_HDR_LEN, static_cast<size_t>(copied));
    return copied;
}

void terminate_text_reply(char* text, int capacity, int reply_len) {
    if (capacity <= 0)
        return;
    if (reply_len > 0 && reply_len < capacity)
        text[reply_len] = '\0';
    text[capacity - 1] = '\0';
}

bool is_dotted_ipv4(const char* text) {
    struct in_addr address;
    return inet_pton(AF_INET, text, &address) == 1;
}

int SetupBroadcast(int send_socket, struct sockaddr_in* sin) {
    int on = 1;
    if (setsockopt(send_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return errno;
    if (setsockopt(send_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return errno;
    inet_pton(AF_INET, kBroadcastAddress, &sin->sin_addr);
    return 0;
}

int read_host_address(const char* file) {
    // A refused line empties host_name: the last piece of a long line would
    // be taken for the appliance's own address.
    read_one_line(file, host_name, static_cast<int>(sizeof host_name));
    return host_name[0] != '\0' ? 0 : -1;
}

int GetOurHostAddress() {
    run_shell(kAddressTool);
    return read_host_address(kAddressFile);
}

int issue_text_request(int cmd, char* text, int capacity) {
    if (capacity <= 0)
        return -1;
    int reply_len = capacity - 1;
    int rc = IssueSendRequest(cmd, text, 0, &reply_len, cmd == CMD_DISCOVER_HOST ? 1 : 0);
    terminate_text_reply(text, capacity, rc == 0 ? reply_len : 0);
    return rc;
}

int DiscoverDiagHost(char* addr, int addr_len) {
    int rc = issue_text_request(CMD_DISCOVER_HOST, addr, addr_len);
    if (rc != 0)
        return rc;
    if (!is_dotted_ipv4(addr))
        return -1;
    std::snprintf(srv_addr, sizeof srv_addr, "%s", addr);
    return 0;
}

int GetTimeFromHost(char* time, int len) {
    return issue_text_request(CMD_GET_TIME, time, len);
}

int post_message_box(const char* question, int* answer) {
    int payload_len = static_cast<int>(std::strlen(question)) + 1;
    int capacity = std::max(payload_len, kIntegerReply);
    PayloadBuffer buffer = allocate_payload(static_cast<size_t>(capacity));
    if (!buffer)
        return -1;
    std::memcpy(buffer.get(), question, static_cast<size_t>(payload_len));
    int reply_len = capacity;
    if (IssueSendRequest(CMD_MESSAGE_BOX, buffer.get(), payload_len, &reply_len, 0) != 0)
        return -1;
    if (reply_len < kIntegerReply)
        return -1;
    *answer = get_int32_le(buffer.get());
    return 0;
}

int PostMessageBoxToUser(const char* string) {
    int answer = 0;
    return post_message_box(string, &answer) == 0 ? answer : -1;
}

namespace {

// Sends payload_len bytes of buffer (capacity bytes) with cmd and returns the
// reply's first integer, or -1 when no reply holding one came.
int exchange_for_integer(int cmd, unsigned char* buffer, int payload_len, int capacity) {
    int reply_len = capacity;
    if (IssueSendRequest(cmd, buffer, payload_len, &reply_len, 0) != 0)
        return -1;
    if (reply_len < kIntegerReply)
        return -1;
    return get_int32_le(buffer);
}

}  // namespace

int PostMessageToUser(int status, const char* string) {
    int payload_len = static_cast<int>(std::strlen(string) + wire::min_status_payload);
    PayloadBuffer buffer = allocate_payload(static_cast<size_t>(payload_len));
    if (!buffer)
        return -1;
    fill_status_payload(buffer.get(), status, string);
    return exchange_for_integer(CMD_POST_MESSAGE, buffer.get(), payload_len, payload_len);
}

int ActivateVideoBarScreen(int width, int height) {
    constexpr int kBufferSize = 16;
    PayloadBuffer buffer = allocate_payload(kBufferSize);
    if (!buffer)
        return -1;
    put_int32_le(buffer.get(), width);
    put_int32_le(buffer.get() + wire::video_bars_height_offset, height);
    return exchange_for_integer(CMD_ACTIVATE_VIDEO_BARS, buffer.get(), kVideoBarsPayload,
                                kVideoBarsPayload);
}

int DeactivateVideoBarScreen() {
    PayloadBuffer buffer = allocate_payload(wire::video_bars_off_payload);
    if (!buffer)
        return -1;
    put_int32_le(buffer.get(), 0);
    return exchange_for_integer(CMD_DEACTIVATE_VIDEO_BARS, buffer.get(), kVideoBarsOffPayload,
                                kVideoBarsOffPayload);
}
