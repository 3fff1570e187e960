#pragma once
// The exporter's HTTP side: serves /metrics from the last published text and a landing page at /, on the
// library's own thread. It holds no link and calls nothing of the rounds: what it receives cannot reach a
// device.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct MHD_Daemon;

namespace tonalit::cli {

// Where to listen: an IPv4 or IPv6 address given as numbers, or localhost, and a port (0: any free one).
// The host's bytes are in network order, the first four of them for IPv4; the socket's address is made from them
// where it is bound.
struct ListenAddress {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> host{};
    std::uint16_t port = 0;
};

// "127.0.0.1:9602", "[::1]:9602", "localhost:9602", ":9602" (every IPv4 interface). nullopt with `why` set
// when the text is none of these.
std::optional<ListenAddress> parse_listen_address(const std::string &text, std::string &why);

// The text /metrics serves, swapped in whole by the rounds' thread; a scrape keeps the one it took.
class MetricsBoard {
public:
    void publish(std::string text);
    std::shared_ptr<const std::string> current() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
};

class HttpEndpoint {
public:
    // Idle connections are dropped after this long; a request's head (line and headers) may hold at most
    // request_memory bytes; at most max_connections are open at once.
    static constexpr unsigned idle_timeout_s = 10;
    static constexpr std::size_t request_memory = 32 * 1024;
    static constexpr unsigned max_connections = 64;

    // Listens at the address and serves until destroyed. Throws std::runtime_error naming the system's
    // reason when the address cannot be listened on.
    HttpEndpoint(const ListenAddress &where, const MetricsBoard &board, std::string landing_page);
    ~HttpEndpoint();
    HttpEndpoint(const HttpEndpoint &) = delete;
    HttpEndpoint &operator=(const HttpEndpoint &) = delete;

    // The port listened on (the one the system chose for port 0).
    int port() const { return port_; }

    struct Reply {
        unsigned status;
        std::shared_ptr<const std::string> body;
        const char *content_type;
    };
    // What a request for this method and path is answered with.
    Reply reply(const std::string &method, const std::string &path) const;

private:
    struct DaemonStopper {
        void operator()(MHD_Daemon *daemon) const;
    };
    const MetricsBoard &board_;
    std::shared_ptr<const std::string> landing_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::unique_ptr<MHD_Daemon, DaemonStopper> daemon_;
};

} // namespace tonalit::cli
