#include "rtu_tcp_server.h"

#include "line_end.h"
#include "loopback_server.h"
#include "sim_device.h"

#include <algorithm>
#include <random>
#include <vector>

namespace tonalit::sim {

namespace {

using Bytes = std::vector<std::uint8_t>;

// How long a write into the line waits for room before what is left is dropped.
constexpr int line_room_wait_ms = 100;

} // namespace

struct RtuTcpServer::Impl : LoopbackServer::Service {
    Impl(Device &device, RtuTcpOptions options);
    ~Impl() override { server.stop(); }

    // The line first, so that an answer reaches the client it was meant for before a hang-up is seen.
    std::vector<io::Native> watched() override { return {terminal ? terminal->handle() : io::invalid, client.get()}; }
    void ready(std::size_t index) override { index == 0 ? from_line() : from_client(); }
    void accepted(io::Handle connection) override {
        if (!client.valid())
            client = std::move(connection);
        // else: one connection at a time; the second is closed at once
    }
    void from_line();
    void from_client();
    // Passes what the line gave on to the client, split as the options say; what is left when the server
    // is being stopped meanwhile is dropped.
    void to_client(const Bytes &bytes);
    void to_line(const std::uint8_t *bytes, std::size_t size);

    RtuTcpOptions options;
    std::mt19937 rng;
    std::unique_ptr<LineEnd> terminal; // the master's end of the device's line
    io::Handle client;
    LoopbackServer server; // last: stopped first, before the line and the client it serves go
};

RtuTcpServer::Impl::Impl(Device &device, RtuTcpOptions opts)
    : options(opts), rng(opts.seed), terminal(device.open_line()), server(opts.port) {
    server.start(*this);
}

void RtuTcpServer::Impl::from_line() {
    std::uint8_t buffer[512];
    const std::ptrdiff_t n = terminal->read(buffer, sizeof buffer);
    if (n > 0) {
        // With no client, what the line carries is lost, as on a converter with nobody connected.
        if (client.valid())
            to_client(Bytes(buffer, buffer + n));
    } else if (n != io::again) {
        // The device's port vanished: the converter's serial side is gone, and so is its service.
        terminal.reset();
        client.close();
        server.close_listener();
    }
}

void RtuTcpServer::Impl::from_client() {
    if (!client.valid())
        return;
    std::uint8_t buffer[512];
    const std::ptrdiff_t n = io::receive(client.get(), buffer, sizeof buffer);
    if (n > 0)
        to_line(buffer, static_cast<std::size_t>(n));
    else if (n != io::again)
        client.close();
}

void RtuTcpServer::Impl::to_client(const Bytes &bytes) {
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
        if (from > 0 && !server.pause(std::chrono::milliseconds(gap_ms(rng))))
            return;
        while (from < to && client.valid()) {
            // A client that reads nothing loses what does not fit its buffer; the line is never held up.
            const std::ptrdiff_t n = io::send(client.get(), bytes.data() + from, to - from);
            from = n > 0 ? from + static_cast<std::size_t>(n) : to;
        }
    }
}

void RtuTcpServer::Impl::to_line(const std::uint8_t *bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size && terminal) {
        const std::ptrdiff_t n = terminal->write(bytes + done, size - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n != io::again || !io::wait_writable(terminal->handle(), line_room_wait_ms))
            return; // the line takes nothing more; the device's reader resynchronises on the silence
    }
}

RtuTcpServer::RtuTcpServer(Device &device, RtuTcpOptions options) : impl_(std::make_unique<Impl>(device, options)) {}

RtuTcpServer::~RtuTcpServer() = default;

int RtuTcpServer::port() const { return impl_->server.port(); }

std::string RtuTcpServer::port_name() const { return "rtuovertcp://127.0.0.1:" + std::to_string(impl_->server.port()); }

} // namespace tonalit::sim
