// bench-peer: a scripted diagnostic host for tests. It answers the appliance's
// requests as its script says and logs every request it receives.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "posix/unique_fd.h"
#include "protocol/codes.h"
#include "script.h"
#include "server.h"

namespace {

constexpr const char* kUsage =
    "usage: bench-peer [--script FILE] [--log FILE] [--port N] [--reply-port N] [--address A]\n";

struct Arguments {
    std::string script_path;  // empty: every answer as by default
    std::string log_path;     // empty: log to standard output
    std::uint16_t port = wire::host_port;
    std::uint16_t reply_port = wire::host_port;
    std::string address = "0.0.0.0";
};

// The whole text must be a number. The range is checked before narrowing, since 65536 would wrap
// to 0. Port 0 itself is accepted.
std::uint16_t parse_port(const std::string& option, const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < 0 || value > 65535)
        throw std::runtime_error(option + ": not a port number: " + text);
    return static_cast<std::uint16_t>(value);
}

// Every option takes a value, so the arguments are read in pairs. The missing value is checked
// before the name, so an unknown option at the very end is reported as lacking its value. When an
// option is repeated, the last one wins.
Arguments parse_arguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            throw std::runtime_error(option + ": missing value");
        const std::string value = argv[++i];
        if (option == "--script")
            arguments.script_path = value;
        else if (option == "--log")
            arguments.log_path = value;
        else if (option == "--port")
            arguments.port = parse_port(option, value);
        else if (option == "--reply-port")
            arguments.reply_port = parse_port(option, value);
        else if (option == "--address")
            arguments.address = value;
        else
            throw std::runtime_error("unknown option: " + option);
    }
    return arguments;
}

// Written by the signal handler; serving stops when it becomes readable.
int stop_write_fd = -1;

// Runs in signal context, so it does no more than write, which is async-signal-safe. errno is
// restored because the interrupted code may be about to read it. A failed write on a full pipe
// loses nothing: the pipe is then readable already.
void request_stop(int) {
    const int saved_errno = errno;
    const char byte = 1;
    [[maybe_unused]] ssize_t ignored = write(stop_write_fd, &byte, 1);
    errno = saved_errno;
}

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = request_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGTERM, &action, nullptr) != 0 || sigaction(SIGINT, &action, nullptr) != 0)
        throw std::runtime_error(std::string("sigaction: ") + std::strerror(errno));
}

// Only a log file opened by run is handed to this; stdout is used through a plain pointer and
// never closed here.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file)
            std::fclose(file);
    }
};

int run(const Arguments& arguments) {
    const peer::PeerScript script = arguments.script_path.empty()
                                        ? peer::PeerScript{}
                                        : peer::load_peer_script(arguments.script_path);
    std::unique_ptr<std::FILE, FileCloser> log_file;
    std::FILE* log = stdout;
    if (!arguments.log_path.empty()) {
        log_file.reset(std::fopen(arguments.log_path.c_str(), "w"));
        if (!log_file)
            throw std::runtime_error("fopen " + arguments.log_path + ": " + std::strerror(errno));
        log = log_file.get();
    }

    int stop_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    const os::UniqueFd stop_read(stop_pipe[0]);
    const os::UniqueFd stop_write(stop_pipe[1]);
    stop_write_fd = stop_write.fd;
    install_stop_handlers();

    const os::UniqueFd socket = os::open_udp_endpoint(arguments.address, arguments.port);
    std::fprintf(stderr, "bench-peer: listening on %s:%u\n", arguments.address.c_str(),
                 os::bound_port(socket));
    std::fflush(stderr);

    peer::ServeOptions options;
    options.reply_port = arguments.reply_port;
    options.log = log;
    peer::serve_peer(socket, stop_read.fd, script, options);
    return 0;
}

}  // namespace

// Exit status 2, with the usage text, means the command line was refused; 1 means the run itself
// failed, for instance on a log file that can't be opened.
int main(int argc, char** argv) {
    Arguments arguments;
    try {
        arguments = parse_arguments(argc, argv);
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "bench-peer: %s\n%s", error.what(), kUsage);
        return 2;
    }
    try {
        return run(arguments);
    } catch (const std::runtime_error& error) {
        std::fprintf(stderr, "bench-peer: %s\n", error.what());
        return 1;
    }
}
