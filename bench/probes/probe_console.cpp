// probe-console [SECONDS]: inside the sandbox, sets /dev/console up as the
// appliance's serial test does (115200 8N1, non-blocking), writes
// "This is a string\n" with its zero byte, and prints what comes back within
// SECONDS (default 20; it stops as soon as all came back), or "nothing".

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20;
    int fd = open("/dev/console", O_RDWR | O_NOCTTY);
    if (fd < 0) {
        std::printf("open /dev/console: %s\n", std::strerror(errno));
        return 1;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    struct termios settings {};
    if (tcgetattr(fd, &settings) != 0) {
        std::printf("tcgetattr: %s\n", std::strerror(errno));
        return 1;
    }
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    settings.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
    settings.c_cflag |= CS8;
    if (tcsetattr(fd, TCSAFLUSH, &settings) != 0) {
        std::printf("tcsetattr: %s\n", std::strerror(errno));
        return 1;
    }
    const char line[] = "This is a string\n";
    if (write(fd, line, sizeof line) != static_cast<ssize_t>(sizeof line)) {
        std::printf("write: %s\n", std::strerror(errno));
        return 1;
    }
    std::string back;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (back.size() < sizeof line && std::chrono::steady_clock::now() < deadline) {
        struct pollfd wait = {fd, POLLIN, 0};
        if (poll(&wait, 1, 100) <= 0)
            continue;
        char chunk[256];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            back.append(chunk, static_cast<size_t>(n));
    }
    if (back.empty()) {
        std::printf("nothing\n");
    } else {
        std::printf("read %zu bytes: %s", back.size(), back.c_str());
    }
    return 0;
}
