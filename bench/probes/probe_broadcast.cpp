// probe-broadcast TEXT [SECONDS]: inside the sandbox, sends TEXT to
// 255.255.255.255:8000 as the appliance does (receiving socket bound to port
// 8000 first) and prints each datagram received, until one comes from another
// address or SECONDS (default 20) pass without one.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/codes.h"

int main(int argc, char** argv) {
    std::string text = argc > 1 ? argv[1] : "probe";
    long seconds = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 20;
    int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    int sender = socket(AF_INET, SOCK_DGRAM, 0);
    if (receiver < 0 || sender < 0) {
        std::printf("socket: %s\n", std::strerror(errno));
        return 1;
    }
    struct sockaddr_in local {};
    local.sin_family = AF_INET;
    local.sin_port = htons(wire::host_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(receiver, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::printf("bind: %s\n", std::strerror(errno));
        return 1;
    }
    struct timeval wait = {seconds, 0};
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    int on = 1;
    if (setsockopt(sender, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        std::printf("setsockopt(SO_BROADCAST): %s\n", std::strerror(errno));
        return 1;
    }
    struct sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(wire::host_port);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (sendto(sender, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0) {
        std::printf("sendto: %s\n", std::strerror(errno));
        return 1;
    }
    close(sender);
    for (;;) {
        char data[1500];
        struct sockaddr_in from {};
        socklen_t from_size = sizeof from;
        ssize_t n = recvfrom(receiver, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from),
                             &from_size);
        if (n < 0) {
            std::printf("recvfrom: %s\n", std::strerror(errno));
            return 1;
        }
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, address, sizeof address);
        std::printf("from %s %s\n", address, std::string(data, static_cast<size_t>(n)).c_str());
        std::fflush(stdout);
        if (std::string(address) != "198.18.0.2")
            return 0;
    }
}
