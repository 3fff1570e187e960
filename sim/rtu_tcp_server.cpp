#include "rtu_tcp_server.h"

#include "sim_device.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tonalit::sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void throw_system(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

void close_fd(int &fd) {
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

struct RtuTcpServer::Impl {
    Impl(Device &device, RtuTcpOptions options);
    ~Impl();
    void serve();
    // Passes what the line gave on to the client, split as the options say; false when the server is
    // being stopped meanwhile.
    bool to_client(const Bytes &bytes);
    void to_line(const std::uint8_t *bytes, std::size_t size);
    // Sleeps, watching the stop; false when the server is being stopped.
    bool pause(std::chrono::milliseconds time) const;

    RtuTcpOptions options;
    std::mt19937 rng;
    int terminal_fd = -1; // the device's pseudo-terminal, opened as a master would
    int listen_fd = -1;
    int client_fd = -1;
    int wake_fd = -1;
    int port = 0;
    std::thread thread;
};

RtuTcpServer::Impl::Impl(Device &device, RtuTcpOptions opts) : options(opts), rng(opts.seed) {
    listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0)
        throw_system("socket");
    const int on = 1;
    setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(options.port));
    socklen_t size = sizeof address;
    if (::bind(listen_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listen_fd, 8) != 0 ||
        ::getsockname(listen_fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        const int error = errno;
        close_fd(listen_fd);
        errno = error;
        throw_system("listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    terminal_fd = ::open(device.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    wake_fd = terminal_fd < 0 ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        const int error = errno;
        close_fd(terminal_fd);
        close_fd(listen_fd);
        errno = error;
        throw_system(device.port().c_str());
    }
    termios tios{};
    if (tcgetattr(terminal_fd, &tios) == 0) {
        cfmakeraw(&tios);
        tcsetattr(terminal_fd, TCSANOW, &tios);
    }
    thread = std::thread([this] { serve(); });
}

RtuTcpServer::Impl::~Impl() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
    if (thread.joinable())
        thread.join();
    close_fd(client_fd);
    close_fd(listen_fd);
    close_fd(terminal_fd);
    close_fd(wake_fd);
}

void RtuTcpServer::Impl::serve() {
    for (;;) {
        pollfd fds[4] = {
            {wake_fd, POLLIN, 0}, {terminal_fd, POLLIN, 0}, {client_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        // A negative descriptor is left out of the poll.
        if (::poll(fds, 4, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[0].revents & POLLIN)
            return;
        // The line first, so that an answer reaches the client it was meant for before a hang-up is seen.
        if (fds[1].revents != 0) {
            std::uint8_t buffer[512];
            const ssize_t n = ::read(terminal_fd, buffer, sizeof buffer);
            if (n > 0) {
                // With no client, what the line carries is lost, as on a converter with nobody connected.
                if (client_fd >= 0 && !to_client(Bytes(buffer, buffer + n)))
                    return;
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                // The device's port vanished: the converter's serial side is gone, and so is its service.
                close_fd(terminal_fd);
                close_fd(client_fd);
                close_fd(listen_fd);
                continue;
            }
        }
        if (client_fd >= 0 && fds[2].revents != 0) {
            std::uint8_t buffer[512];
            const ssize_t n = ::recv(client_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                to_line(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                close_fd(client_fd);
        }
        if (listen_fd >= 0 && (fds[3].revents & POLLIN)) {
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && client_fd >= 0) {
                ::close(fd); // one connection at a time
            } else if (fd >= 0) {
                const int on = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                client_fd = fd;
            }
        }
    }
}

bool RtuTcpServer::Impl::to_client(const Bytes &bytes) {
    std::vector<std::size_t> cuts; // where each piece after the first begins
    if (options.split_ms > 0 && bytes.size() >= 2) {
        const std::size_t pieces = std::min<std::size_t>(bytes.size(), 2 + rng() % 2);
        std::uniform_int_distribution<std::size_t> at(1, bytes.size() - 1);
        while (cuts.size() + 1 < pieces) {
            const std::size_t cut = at(rng);
            if (std::find(cuts.begin(), cuts.end(), cut) == cuts.end())
                cuts.push_back(cut);
        }
        std::sort(cuts.begin(), cuts.end());
    }
    cuts.push_back(bytes.size());
    std::uniform_int_distribution<int> gap_ms((options.split_ms + 1) / 2, std::max(options.split_ms, 1));
    std::size_t from = 0;
    for (const std::size_t to : cuts) {
        if (from > 0 && !pause(std::chrono::milliseconds(gap_ms(rng))))
            return false;
        while (from < to && client_fd >= 0) {
            // A client that reads nothing loses what does not fit its buffer; the line is never held up.
            const ssize_t n = ::send(client_fd, bytes.data() + from, to - from, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                from += static_cast<std::size_t>(n);
            else if (n < 0 && errno == EINTR)
                continue;
            else
                from = to;
        }
    }
    return true;
}

void RtuTcpServer::Impl::to_line(const std::uint8_t *bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size && terminal_fd >= 0) {
        const ssize_t n = ::write(terminal_fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        pollfd pfd{terminal_fd, POLLOUT, 0};
        if (n < 0 && errno == EAGAIN && ::poll(&pfd, 1, 100) > 0)
            continue;
        return; // the line takes nothing more; the device's reader resynchronises on the silence
    }
}

bool RtuTcpServer::Impl::pause(std::chrono::milliseconds time) const {
    pollfd pfd{wake_fd, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(time.count())) == 0;
}

RtuTcpServer::RtuTcpServer(Device &device, RtuTcpOptions options) : impl_(std::make_unique<Impl>(device, options)) {}

RtuTcpServer::~RtuTcpServer() = default;

int RtuTcpServer::port() const { return impl_->port; }

std::string RtuTcpServer::port_name() const { return "rtuovertcp://127.0.0.1:" + std::to_string(impl_->port); }

} // namespace tonalit::sim
