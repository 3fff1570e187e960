#include "http_endpoint.h"

#include "cli_texts.h"
#include "export_command.h"
#include "metrics_text.h"
#include "number_text.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tonalit::cli {

namespace {

constexpr const char *html_type = "text/html; charset=utf-8";
constexpr const char *plain_type = "text/plain; charset=utf-8";

std::shared_ptr<const std::string> shared_text(const char *text) { return std::make_shared<const std::string>(text); }

enum MHD_Result answer(void *endpoint, MHD_Connection *connection, const char *url, const char *method, const char *,
                       const char *, size_t *upload_data_size, void **) {
    // Answered at once, before any body is read: a body is never wanted, and the library closes a connection
    // whose body is left unread.
    *upload_data_size = 0;
    const HttpEndpoint::Reply reply = static_cast<const HttpEndpoint *>(endpoint)->reply(method, url);
    MHD_Response *response = MHD_create_response_from_buffer(reply.body->size(), const_cast<char *>(reply.body->data()),
                                                             MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type);
    if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
    MHD_destroy_response(response);
    return queued;
}

std::runtime_error listen_error(const std::string &what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

} // namespace

std::optional<ListenAddress> parse_listen_address(const std::string &text, std::string &why) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        why = texts::listen_needs_host_port(text);
        return std::nullopt;
    }
    std::string host = text.substr(0, colon);
    const std::string port_text = text.substr(colon + 1);
    int port = -1;
    try {
        port = parse_int(port_text);
    } catch (const ConversionError &) {
    }
    if (port < 0 || port > 65535 || port_text.empty() || port_text[0] == '+' || port_text[0] == '-') {
        why = texts::listen_bad_port(port_text);
        return std::nullopt;
    }
    ListenAddress where;
    where.port = static_cast<std::uint16_t>(port);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        where.ipv6 = true;
        if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), where.host.data()) != 1) {
            why = texts::listen_not_ipv6(host);
            return std::nullopt;
        }
        return where;
    }
    if (host.empty())
        host = "0.0.0.0";
    else if (host == "localhost")
        host = "127.0.0.1";
    if (::inet_pton(AF_INET, host.c_str(), where.host.data()) != 1) {
        why = texts::listen_not_ipv4(host);
        return std::nullopt;
    }
    return where;
}

void MetricsBoard::publish(std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(shared);
}

std::shared_ptr<const std::string> MetricsBoard::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

void HttpEndpoint::DaemonStopper::operator()(MHD_Daemon *daemon) const { MHD_stop_daemon(daemon); }

HttpEndpoint::HttpEndpoint(const ListenAddress &where, const MetricsBoard &board, std::string landing_page)
    : board_(board), landing_(std::make_shared<const std::string>(std::move(landing_page))) {
    // The socket is bound here rather than by the library, so that it listens exactly where it was told and
    // the system's reason for a refusal reaches the operator.
    sockaddr_storage address{};
    socklen_t address_length = 0;
    if (where.ipv6) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(where.port);
        std::memcpy(&v6.sin6_addr, where.host.data(), sizeof v6.sin6_addr);
        address_length = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(address);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(where.port);
        std::memcpy(&v4.sin_addr, where.host.data(), sizeof v4.sin_addr);
        address_length = sizeof v4;
    }
    const int family = address.ss_family;
    listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw listen_error("socket", errno);
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (family == AF_INET6)
        ::setsockopt(listen_fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr *>(&address), address_length) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        const int error = errno;
        ::close(listen_fd_);
        throw listen_error("bind", error);
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&bound), &length);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(bound).sin6_port
                                     : reinterpret_cast<sockaddr_in &>(bound).sin_port);
    // One polling thread of the library's: a slow or stalled client holds a connection, never the thread.
    daemon_.reset(MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr, nullptr, &answer, this,
                                   MHD_OPTION_LISTEN_SOCKET, listen_fd_, MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_s,
                                   MHD_OPTION_CONNECTION_LIMIT, max_connections, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                                   request_memory, MHD_OPTION_END));
    if (!daemon_) {
        ::close(listen_fd_);
        throw std::runtime_error("HTTP server did not start");
    }
}

// The library closes the listening socket it was given when it stops.
HttpEndpoint::~HttpEndpoint() = default;

HttpEndpoint::Reply HttpEndpoint::reply(const std::string &method, const std::string &path) const {
    static const auto not_found = shared_text("Not found. See /metrics.\n");
    static const auto not_allowed = shared_text("Only GET and HEAD are served.\n");
    if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD)
        return {MHD_HTTP_METHOD_NOT_ALLOWED, not_allowed, plain_type};
    if (path == "/metrics")
        return {MHD_HTTP_OK, board_.current(), metrics_content_type};
    if (path == "/")
        return {MHD_HTTP_OK, landing_, html_type};
    return {MHD_HTTP_NOT_FOUND, not_found, plain_type};
}

std::string listen_address_refusal(const std::string &text) {
    std::string why;
    return parse_listen_address(text, why) ? std::string() : why;
}

} // namespace tonalit::cli
