#include "tcp_server.h"

#include "loopback_server.h"
#include "sim_device.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tonalit::sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The MBAP header: transaction id, protocol id (0), length of what follows, unit id.
constexpr std::size_t mbap_length = 7;
// The length field counts the unit id and the PDU, at most 253 bytes.
constexpr int max_length_field = 254;

struct Client {
    io::Handle socket;
    Bytes rx;
};

} // namespace

struct TcpServer::Impl : LoopbackServer::Service {
    Impl(Device &device, int port);
    ~Impl() override { server.stop(); }

    std::vector<io::Native> watched() override;
    void ready(std::size_t index) override;
    void accepted(io::Handle connection) override { clients.push_back({std::move(connection), {}}); }
    // Answers every whole request in the client's buffer; false when the connection is to be closed.
    bool serve_client(Client &client);

    Device &device;
    std::vector<Client> clients;
    LoopbackServer server; // last: stopped first, before the clients it serves go
};

TcpServer::Impl::Impl(Device &served, int port) : device(served), server(port) { server.start(*this); }

std::vector<io::Native> TcpServer::Impl::watched() {
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client &c) { return !c.socket.valid(); }),
                  clients.end());
    std::vector<io::Native> handles;
    for (const Client &client : clients)
        handles.push_back(client.socket.get());
    return handles;
}

void TcpServer::Impl::ready(std::size_t index) {
    Client &client = clients[index];
    std::uint8_t buffer[512];
    const std::ptrdiff_t n = io::receive(client.socket.get(), buffer, sizeof buffer);
    if (n == io::again)
        return;
    bool keep = n > 0;
    if (keep) {
        client.rx.insert(client.rx.end(), buffer, buffer + n);
        keep = serve_client(client);
    }
    if (!keep)
        client.socket.close();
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
        if (answer.hold.count() > 0 && !server.pause(answer.hold))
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
        if (!io::send_all(client.socket.get(), frame.data(), frame.size()))
            return false;
    }
    return true;
}

TcpServer::TcpServer(Device &device, int port) : impl_(std::make_unique<Impl>(device, port)) {}

TcpServer::~TcpServer() = default;

int TcpServer::port() const { return impl_->server.port(); }

std::string TcpServer::port_name() const { return "tcp://127.0.0.1:" + std::to_string(impl_->server.port()); }

} // namespace tonalit::sim
