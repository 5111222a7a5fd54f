// The bench-peer program itself, run as a child on 127.0.0.1 only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "common/unique_fd.h"
#include "loopback_client.h"
#include "protocol/datagram.h"

namespace peer {
namespace {

using nlohmann::json;

// A running bench-peer with its standard error in a pipe.
struct PeerProcess {
    pid_t pid = -1;
    UniqueFd stderr_read;

    PeerProcess() = default;
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // Waits for the program to end; its exit status, or 128 + signal.
    int wait_exit() {
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Reads standard error up to its end or until it holds until_text.
    std::string read_stderr(const std::string& until_text = "") {
        std::string text;
        char chunk[512];
        for (;;) {
            if (!until_text.empty() && text.find(until_text) != std::string::npos)
                return text;
            pollfd wait{stderr_read.fd, POLLIN, 0};
            if (poll(&wait, 1, 10000) <= 0)
                return text;
            const ssize_t size = read(stderr_read.fd, chunk, sizeof chunk);
            if (size <= 0)
                return text;
            text.append(chunk, static_cast<std::size_t>(size));
        }
    }
};

void start_peer(PeerProcess& process, const std::vector<std::string>& arguments) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    process.stderr_read = UniqueFd(fds[0]);
    UniqueFd stderr_write(fds[1]);
    std::vector<std::string> argv = {BENCH_PEER_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    process.pid = fork();
    ASSERT_GE(process.pid, 0);
    if (process.pid == 0) {
        dup2(stderr_write.fd, 2);
        execv(args[0], args.data());
        _exit(127);
    }
}

std::string temp_path(const std::string& stem) {
    std::random_device random;
    return "/tmp/" + stem + "-" + std::to_string(getpid()) + "-" + std::to_string(random());
}

std::uint16_t listening_port(const std::string& stderr_text) {
    const std::string marker = "listening on 127.0.0.1:";
    const std::size_t at = stderr_text.find(marker);
    if (at == std::string::npos)
        return 0;
    const char* digits = stderr_text.c_str() + at + marker.size();
    char* end = nullptr;
    const long port = std::strtol(digits, &end, 10);
    if (end == digits || port <= 0 || port > 65535)
        return 0;
    return static_cast<std::uint16_t>(port);
}

class PeerProgramStop : public testing::TestWithParam<int> {};

TEST_P(PeerProgramStop, AnswersLogsAndExitsCleanlyOnSignal) {
    const std::string script_path = temp_path("peer-script");
    const std::string log_path = temp_path("peer-log");
    std::ofstream(script_path) << "version = 2.3.4\n";
    LoopbackClient client = open_loopback_client();

    PeerProcess process;
    start_peer(process, {"--script", script_path, "--log", log_path, "--address", "127.0.0.1",
                         "--port", "0", "--reply-port", std::to_string(client.port)});
    const std::uint16_t port = listening_port(process.read_stderr("\n"));
    ASSERT_NE(port, 0) << "the peer did not say where it listens";

    send_to_loopback(client, port, wire::make_datagram(5, 77, {}));
    const auto reply = receive_datagram(client);
    ASSERT_TRUE(reply) << "no reply";
    EXPECT_EQ(reply->bytes, wire::make_datagram(5, 77, {'2', '.', '3', '.', '4', 0}));

    ASSERT_EQ(kill(process.pid, GetParam()), 0);
    EXPECT_EQ(process.wait_exit(), 0);

    std::ifstream log(log_path);
    std::string line;
    ASSERT_TRUE(std::getline(log, line)) << "nothing logged";
    const json entry = json::parse(line);
    EXPECT_EQ(entry["command"], 5);
    EXPECT_EQ(entry["xid"], 77);
    EXPECT_EQ(entry["replied"], true);
    EXPECT_FALSE(std::getline(log, line)) << "more than one line: " << line;
    std::remove(script_path.c_str());
    std::remove(log_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, PeerProgramStop, testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

struct RefusalCase {
    const char* name;
    const char* script;  // written to the script file; null: no --script
    std::vector<std::string> arguments;
    int exit_status;
    const char* message_part;
};

// Test names and failure reports show the case by its name.
void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

const RefusalCase kRefusals[] = {
    {"bad_script_line", "mac = empty\nversion 1\n", {}, 1, "script line 2: expected key = value"},
    {"unknown_script_key", "colour = red\n", {}, 1, "unknown key: colour"},
    {"unknown_option", nullptr, {"--colour", "red"}, 2, "unknown option: --colour"},
    {"option_without_value", nullptr, {"--log"}, 2, "--log: missing value"},
    {"bad_port", nullptr, {"--port", "70000"}, 2, "--port: not a port number: 70000"},
    {"bad_address",
     nullptr,
     {"--address", "nowhere", "--port", "0"},
     1,
     "inet_pton: not an IPv4 address: nowhere"},
    {"missing_script",
     nullptr,
     {"--script", "/nonexistent/script"},
     1,
     "open /nonexistent/script: No such file or directory"},
};

class PeerProgramRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(PeerProgramRefusal, ExitsNamingWhatIsWrong) {
    const RefusalCase& c = GetParam();
    std::vector<std::string> arguments = c.arguments;
    const std::string script_path = temp_path("peer-script");
    if (c.script) {
        std::ofstream(script_path) << c.script;
        arguments.insert(arguments.begin(), {"--script", script_path});
    }
    // Refused before it listens; should it listen anyway, only on loopback.
    if (std::find(arguments.begin(), arguments.end(), "--address") == arguments.end())
        arguments.insert(arguments.begin(), {"--address", "127.0.0.1", "--port", "0"});
    PeerProcess process;
    start_peer(process, arguments);
    const std::string text = process.read_stderr();
    EXPECT_EQ(process.wait_exit(), c.exit_status) << text;
    EXPECT_NE(text.find(c.message_part), std::string::npos) << text;
    std::remove(script_path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerProgramRefusal, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peer
