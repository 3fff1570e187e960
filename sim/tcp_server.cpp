#include "tcp_server.h"

#include "sim_device.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tonalit::sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The MBAP header: transaction id, protocol id (0), length of what follows, unit id.
constexpr std::size_t mbap_length = 7;
// The length field counts the unit id and the PDU, at most 253 bytes.
constexpr int max_length_field = 254;

[[noreturn]] void throw_system(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

void send_all(int fd, const Bytes &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0 && errno != EINTR)
            return;
        if (n > 0)
            done += static_cast<std::size_t>(n);
    }
}

struct Client {
    int fd;
    Bytes rx;
};

} // namespace

struct TcpServer::Impl {
    Impl(Device &device, int port);
    ~Impl();
    void serve();
    // Answers every whole request in the client's buffer; false when the connection is to be closed.
    bool serve_client(Client &client);
    // Waits for a late answer's hold; false when the server is being stopped meanwhile.
    bool hold(std::chrono::milliseconds time);

    Device &device;
    int listen_fd = -1;
    int wake_fd = -1;
    int port = 0;
    std::vector<Client> clients;
    std::thread thread;
};

TcpServer::Impl::Impl(Device &served, int wanted_port) : device(served) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0)
        throw_system("socket");
    const int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(wanted_port));
    socklen_t size = sizeof address;
    if (::bind(listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listen_fd, 8) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        const int error = errno;
        ::close(listen_fd);
        errno = error;
        throw_system("listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        ::close(listen_fd);
        throw_system("eventfd");
    }
    thread = std::thread([this] { serve(); });
}

TcpServer::Impl::~Impl() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    if (thread.joinable())
        thread.join();
    for (const Client &client : clients)
        ::close(client.fd);
    ::close(listen_fd);
    ::close(wake_fd);
}

void TcpServer::Impl::serve() {
    for (;;) {
        std::vector<pollfd> fds{{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        for (const Client &client : clients)
            fds.push_back({client.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents & POLLIN)
            return;
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                const int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                clients.push_back({fd, {}});
            }
        }
        // Clients accepted just now have no entry in fds yet; they are polled from the next round.
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            Client &client = clients[i - 2];
            std::uint8_t buffer[512];
            const ssize_t n = ::read(client.fd, buffer, sizeof buffer);
            bool keep = n > 0;
            if (keep) {
                client.rx.insert(client.rx.end(), buffer, buffer + n);
                keep = serve_client(client);
            }
            if (!keep) {
                ::close(client.fd);
                client.fd = -1;
            }
            if (fds[0].revents & POLLIN)
                return;
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client &c) { return c.fd < 0; }),
                      clients.end());
    }
}

bool TcpServer::Impl::serve_client(Client &client) {
    Bytes &rx = client.rx;
    while (rx.size() >= mbap_length) {
        const int protocol = rx[2] << 8 | rx[3];
        const int length = rx[4] << 8 | rx[5];
        // Not Modbus TCP: a gateway closes such a connection.
        if (protocol != 0 || length < 2 || length > max_length_field)
            return false;
        const std::size_t whole = 6 + static_cast<std::size_t>(length);
        if (rx.size() < whole)
            return true;
        const std::uint8_t unit = rx[6];
        const Bytes pdu(rx.begin() + mbap_length, rx.begin() + static_cast<std::ptrdiff_t>(whole));
        const std::uint8_t transaction[2] = {rx[0], rx[1]};
        rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(whole));

        const Device::TransportAnswer answer = device.serve_pdu(unit, pdu);
        if (answer.gone)
            return false;
        if (answer.pdu.empty())
            continue;
        if (answer.hold.count() > 0 && !hold(answer.hold))
            return false;
        const std::size_t follows = answer.pdu.size() + 1;
        Bytes frame{transaction[0],
                    transaction[1],
                    0,
                    0,
                    static_cast<std::uint8_t>(follows >> 8),
                    static_cast<std::uint8_t>(follows & 0xFF),
                    unit};
        frame.insert(frame.end(), answer.pdu.begin(), answer.pdu.end());
        send_all(client.fd, frame);
    }
    return true;
}

bool TcpServer::Impl::hold(std::chrono::milliseconds time) {
    pollfd pfd{wake_fd, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(time.count())) == 0;
}

TcpServer::TcpServer(Device &device, int port) : impl_(std::make_unique<Impl>(device, port)) {}

TcpServer::~TcpServer() = default;

int TcpServer::port() const { return impl_->port; }

std::string TcpServer::port_name() const { return "tcp://127.0.0.1:" + std::to_string(impl_->port); }

} // namespace tonalit::sim
