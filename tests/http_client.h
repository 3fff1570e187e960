#pragma once
// A plain HTTP/1.0 client on 127.0.0.1 for the exporter's tests: one request, the whole answer back.

#include <chrono>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tonalit::test {

struct HttpAnswer {
    int status = 0; // 0 when no status line came (refused, closed, timed out)
    std::string head, body;
};

// A connected socket to 127.0.0.1:port, -1 when the connect failed.
inline int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends the bytes as they are (a write the server refuses part of is left at that) and reads until the
// server closes or `bound` has passed.
inline HttpAnswer http_exchange(int port, const std::string &request,
                                std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    HttpAnswer answer;
    const int fd = connect_local(port);
    if (fd < 0)
        return answer;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    std::string all;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t end = all.find("\r\n\r\n");
    if (all.compare(0, 9, "HTTP/1.1 ") != 0 && all.compare(0, 9, "HTTP/1.0 ") != 0)
        return answer;
    answer.status = std::atoi(all.c_str() + 9);
    answer.head = all.substr(0, end);
    answer.body = end == std::string::npos ? std::string() : all.substr(end + 4);
    return answer;
}

inline HttpAnswer http_get(int port, const std::string &path,
                           std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return http_exchange(port, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", bound);
}

} // namespace tonalit::test
