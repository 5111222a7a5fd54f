// probe-station [SCREEN_FILE]: a minimal diagnostic host for the bench's own
// tests. Bound to UDP port 8000, it prints each datagram received and answers
// the sender's port 8000 with "reply:" and the same text, until it is stopped.
// Given a screen file, it first describes a colour-bar screen there (640x480,
// bars 3 pixels wide).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "protocol/codes.h"

int main(int argc, char** argv) {
    if (argc > 1) {
        std::ofstream screen(argv[1]);
        screen << "state = on\nwidth = 640\nheight = 480\nbar_width = 3\nunit = probe\n";
        if (!screen) {
            std::fprintf(stderr, "write %s: failed\n", argv[1]);
            return 1;
        }
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        std::fprintf(stderr, "socket: %s\n", std::strerror(errno));
        return 1;
    }
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(wire::host_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::fprintf(stderr, "bind: %s\n", std::strerror(errno));
        return 1;
    }
    for (;;) {
        char data[1500];
        struct sockaddr_in from {};
        socklen_t from_size = sizeof from;
        ssize_t n =
            recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "recvfrom: %s\n", std::strerror(errno));
            return 1;
        }
        std::string text(data, static_cast<size_t>(n));
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        std::printf("got from %s %s\n", address, text.c_str());
        std::fflush(stdout);
        std::string reply = "reply:" + text;
        from.sin_port = htons(wire::host_port);
        if (sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   sizeof from) < 0)
            std::fprintf(stderr, "sendto: %s\n", std::strerror(errno));
    }
}
