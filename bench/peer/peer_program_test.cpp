// The bench-peer program itself, run as a child on 127.0.0.1 only.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "loopback_client.h"
#include "posix/process.h"
#include "process.h"
#include "protocol/datagram.h"
#include "temp_folder.h"
#include "testkit_programs.h"
#include "text_file.h"

namespace peer {
namespace {

using nlohmann::json;

// A bench-peer started in the background, killed (SIGKILL) if a test leaves
// it running.
struct PeerProcess {
    os::BackgroundProcess process;

    PeerProcess(const std::vector<std::string>& arguments, const std::string& folder)
        : process(os::start_process(programs::bench_peer, arguments, folder)) {}
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { os::end_process(process, SIGKILL); }

    // Waits for the program to end; its exit status, or 128 + signal.
    int wait_exit() {
        const int status = os::wait_process(process);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

std::uint16_t listening_port(const std::string& stderr_text) {
    const std::string marker = "listening on 127.0.0.1:";
    const std::size_t at = stderr_text.find(marker);
    if (at == std::string::npos)
        return 0;
    const char* digits = stderr_text.c_str() + at + marker.size();
    char* end = nullptr;
    const long port = std::strtol(digits, &end, 10);
    // strtol leaves end at digits when it read no number. The range is checked before the cast
    // because the cast would wrap: 70000 would turn into 4464.
    if (end == digits || port <= 0 || port > 65535)
        return 0;
    return static_cast<std::uint16_t>(port);
}

// The parameter is the number of the signal that stops the program.
class PeerProgramStop : public testing::TestWithParam<int> {};

TEST_P(PeerProgramStop, AnswersLogsAndExitsCleanlyOnSignal) {
    const testkit::TempFolder folder("peer-program");
    const std::string script_path = folder.path + "/script";
    const std::string log_path = folder.path + "/log";
    // The scripted version differs from the default 1.0.0, so the reply below also proves that the
    // script was read.
    std::ofstream(script_path) << "version = 2.3.4\n";
    // The client is opened before the program starts, since its port is passed on as --reply-port.
    LoopbackClient client = open_loopback_client();

    PeerProcess peer({"--script", script_path, "--log", log_path, "--address", "127.0.0.1",
                      "--port", "0", "--reply-port", std::to_string(client.port)},
                     folder.path);
    // The line feed ends the line with the port. Reading before it arrived could find no port, or
    // one with its last digits cut off.
    testkit::wait_for_stderr(peer.process, "\n");
    const std::uint16_t port = listening_port(testkit::read_text_file(peer.process.stderr_path));
    ASSERT_NE(port, 0) << "the peer did not say where it listens";

    send_to_loopback(client, port, wire::make_datagram(5, 77, {}));
    const auto reply = receive_datagram(client);
    ASSERT_TRUE(reply) << "no reply";
    // The payload is the scripted text and its closing zero byte, under the request's own command
    // 5 and xid 77.
    EXPECT_EQ(reply->bytes, wire::make_datagram(5, 77, {'2', '.', '3', '.', '4', 0}));

    ASSERT_EQ(kill(peer.process.pid, GetParam()), 0);
    // Zero shows that the program handled the signal itself. Dying of it would give 143 for
    // SIGTERM or 130 for SIGINT.
    EXPECT_EQ(peer.wait_exit(), 0);

    // The log is read after the program has ended, so nothing can be added to it between the two
    // getline calls.
    std::ifstream log(log_path);
    std::string line;
    ASSERT_TRUE(std::getline(log, line)) << "nothing logged";
    const json entry = json::parse(line);
    EXPECT_EQ(entry["command"], 5);
    EXPECT_EQ(entry["xid"], 77);
    EXPECT_EQ(entry["replied"], true);
    EXPECT_FALSE(std::getline(log, line)) << "more than one line: " << line;
}

// sigabbrev_np gives the short names TERM and INT, which are valid as parts of a test name.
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

// In these cases status 2 goes with a command line that cannot be understood, and status 1 with a
// script, file or address that is refused.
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
    const testkit::TempFolder folder("peer-program");
    const std::string script_path = folder.path + "/script";
    if (c.script) {
        std::ofstream(script_path) << c.script;
        arguments.insert(arguments.begin(), {"--script", script_path});
    }
    // Refused before it listens; should it listen anyway, only on loopback.
    if (std::find(arguments.begin(), arguments.end(), "--address") == arguments.end())
        arguments.insert(arguments.begin(), {"--address", "127.0.0.1", "--port", "0"});
    arguments.insert(arguments.begin(), programs::bench_peer);
    const os::ProcessOutput ran = os::run_process(arguments);
    EXPECT_EQ(ran.status, c.exit_status) << ran.err;
    EXPECT_NE(ran.err.find(c.message_part), std::string::npos) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(Cases, PeerProgramRefusal, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peer
