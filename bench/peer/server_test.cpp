// The peer over real sockets on 127.0.0.1, served in a thread of the test.

#include "server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "loopback_client.h"
#include "protocol/datagram.h"
#include "test_bytes.h"

namespace peer {
namespace {

using nlohmann::json;
using test_bytes::Bytes;
using test_bytes::int_bytes;
using test_bytes::text_bytes;

struct Step {
    Bytes request;
    std::optional<Bytes> reply;  // nothing: the peer must stay silent
    bool duplicate = false;      // the peer logs it as a repeat
};

struct Conversation {
    const char* name;
    const char* script;
    std::vector<Step> steps;
};

// Test names and failure reports show the case by its name.
void PrintTo(const Conversation& c, std::ostream* out) {
    *out << c.name;
}

// Same text, different xid: the bytes differ, so the cache treats the second as a new question and
// not as a repeat.
const Bytes kQuestion = wire::make_datagram(6, 1, text_bytes("Are all LED's on?"));
const Bytes kOtherQuestion = wire::make_datagram(6, 2, text_bytes("Are all LED's on?"));

// With answers 7, 9 the repeat gets 7 again and the next new question gets 9, which shows that the
// repeat used up no answer. The malformed case sends three bytes, then a length field of 200 in a
// datagram of 8, then an empty datagram, and expects the peer to go on answering.
const Conversation kConversations[] = {
    {"discovery_answers_own_loopback_address",
     "",
     {{wire::make_datagram(0, 0, {}), wire::make_datagram(0, 0, text_bytes("127.0.0.1"))}}},
    {"repeated_question_gets_the_first_answer",
     "message_box = 7, 9",
     {{kQuestion, wire::make_datagram(6, 1, int_bytes(7))},
      {kQuestion, wire::make_datagram(6, 1, int_bytes(7)), true},
      {kOtherQuestion, wire::make_datagram(6, 2, int_bytes(9))}}},
    {"repeated_silent_question_stays_silent",
     "message_box = silent, 6",
     {{kQuestion, std::nullopt},
      {kQuestion, std::nullopt, true},
      {kOtherQuestion, wire::make_datagram(6, 2, int_bytes(6))}}},
    {"silent_version_then_answers_go_on",
     "version = silent\nmac = 02:00:5e:00:53:01",
     {{wire::make_datagram(5, 3, {}), std::nullopt},
      {wire::make_datagram(4, 4, {}), wire::make_datagram(4, 4, text_bytes("02:00:5e:00:53:01"))}}},
    {"malformed_datagrams_are_survived",
     "time = 0308091305",
     {{Bytes{1, 0, 7}, std::nullopt},
      {Bytes{1, 0, 7, 0, 200, 0, 0, 0}, std::nullopt},
      {Bytes{}, std::nullopt},
      {wire::make_datagram(1, 8, {}), wire::make_datagram(1, 8, text_bytes("0308091305"))}}},
    {"status_messages_get_integer_zero",
     "",
     {{wire::make_datagram(7, 5, {1, 0, 0, 0, 'K', 0}), wire::make_datagram(7, 5, int_bytes(0))},
      {wire::make_datagram(7, 6, {2, 0, 0, 0, 'E', 0}), wire::make_datagram(7, 6, int_bytes(0))}}},
    {"large_echo_returns_the_bytes",
     "",
     {{wire::make_datagram(2, 9, Bytes(1469, 0x5A)),
       wire::make_datagram(2, 9, Bytes(1469, 0x5A))}}},
};

// A peer serving in a thread until the test ends; its log in a temporary file.
struct ServedPeer {
    os::UniqueFd socket_fd;
    os::UniqueFd stop_read;
    os::UniqueFd stop_write;
    std::FILE* log = nullptr;
    std::thread thread;
    std::uint16_t port = 0;

    ServedPeer(const PeerScript& script, std::uint16_t reply_port) {
        socket_fd = os::open_udp_endpoint("127.0.0.1", 0);
        port = os::bound_port(socket_fd);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        stop_read = os::UniqueFd(fds[0]);
        stop_write = os::UniqueFd(fds[1]);
        log = std::tmpfile();
        if (!log)
            throw std::runtime_error("tmpfile failed");
        ServeOptions options;
        options.reply_port = reply_port;
        options.log = log;
        // Started last, when the socket, pipe and log it uses are set. Script and options are
        // captured by copy because the caller's script may be a temporary; this is captured as a
        // pointer, so the object must stay where it is while the thread runs.
        thread = std::thread(
            [this, script, options] { serve_peer(socket_fd, stop_read.fd, script, options); });
    }

    // Stops serving and returns the log's lines.
    std::vector<json> stop() {
        // The destructor calls stop() again after a test has done so; by then the thread is joined
        // and no second byte is written.
        if (thread.joinable()) {
            const char byte = 1;
            EXPECT_EQ(write(stop_write.fd, &byte, 1), 1);
            // Joining before the log is read means the last line is complete and the stream is no
            // longer shared.
            thread.join();
        }
        std::vector<json> lines;
        std::rewind(log);
        // Has room for the longest line here: the large echo's 1477 bytes take 2954 hexadecimal
        // digits. A line cut by fgets would not parse.
        char line[4096];
        while (std::fgets(line, sizeof line, log))
            lines.push_back(json::parse(line));
        return lines;
    }

    // Runs on an early return from a failed assertion as well. The thread must be joined before
    // its std::thread is destroyed, which would otherwise end the program, and before the log is
    // closed.
    ~ServedPeer() {
        stop();
        std::fclose(log);
    }
};

class PeerConversation : public testing::TestWithParam<Conversation> {};

TEST_P(PeerConversation, RepliesAndLogsAsScripted) {
    const Conversation& c = GetParam();
    // Opened first, because its port is where the peer is told to send replies.
    LoopbackClient client = open_loopback_client();
    ServedPeer peer(parse_peer_script(c.script), client.port);

    // A last request that is always answered: any reply a silent step sent by
    // mistake arrives before it and fails the comparison.
    std::vector<Step> steps = c.steps;
    // Its reply also shows that the earlier requests were handled before stop() is called, as the
    // peer works through them one at a time. The value 2 is the default usb answer, which no
    // conversation's script changes.
    steps.push_back({wire::make_datagram(8, 500, {}), wire::make_datagram(8, 500, int_bytes(2))});

    for (std::size_t i = 0; i < steps.size(); ++i) {
        send_to_loopback(client, peer.port, steps[i].request);
        if (!steps[i].reply)
            continue;
        const auto got = receive_datagram(client);
        ASSERT_TRUE(got) << "step " << i << ": no reply";
        EXPECT_EQ(got->bytes, *steps[i].reply) << "step " << i;
        EXPECT_EQ(got->from, "127.0.0.1:" + std::to_string(peer.port)) << "step " << i;
    }

    const std::vector<json> lines = peer.stop();
    // Malformed requests and repeats are logged too, one line each. The assertion also keeps the
    // indexing below in range.
    ASSERT_EQ(lines.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(lines[i]["from"], "127.0.0.1:" + std::to_string(client.port)) << lines[i];
        EXPECT_EQ(lines[i]["to"], "127.0.0.1") << lines[i];
        EXPECT_EQ(lines[i]["size"], steps[i].request.size()) << lines[i];
        EXPECT_EQ(lines[i]["duplicate"], steps[i].duplicate) << lines[i];
        EXPECT_EQ(lines[i]["replied"], steps[i].reply.has_value()) << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerConversation, testing::ValuesIn(kConversations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peer
