#include "loopback_server.h"

namespace tonalit::sim {

LoopbackServer::LoopbackServer(int port)
    : listener_(io::listen_loopback(port)), port_(io::local_port(listener_.get())) {}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start(Service &service) {
    thread_ = std::thread([this, &service] { serve(service); });
}

void LoopbackServer::stop() {
    stopping_ = true;
    waker_.wake();
    if (thread_.joinable())
        thread_.join();
}

bool LoopbackServer::pause(std::chrono::milliseconds time) const {
    io::Watched watched{waker_.handle()};
    return io::wait_readable(&watched, 1, static_cast<int>(time.count())) == 0 && !stopping_;
}

void LoopbackServer::serve(Service &service) {
    // The waker is never drained: once woken, every wait after it returns at once and the thread ends.
    while (!stopping_) {
        const std::vector<io::Native> handles = service.watched();
        std::vector<io::Watched> watched{{waker_.handle()}};
        for (const io::Native handle : handles)
            watched.push_back({handle});
        watched.push_back({listener_.get()});
        if (io::wait_readable(watched.data(), watched.size(), -1) < 0)
            return;
        if (watched.front().ready)
            return;
        for (std::size_t i = 0; i < handles.size() && !stopping_; ++i)
            if (watched[i + 1].ready)
                service.ready(i);
        // A service that closed the listener meanwhile takes no more connections.
        if (!stopping_ && watched.back().ready && listener_.valid()) {
            io::Handle connection = io::accept(listener_.get());
            if (connection.valid())
                service.accepted(std::move(connection));
        }
    }
}

} // namespace tonalit::sim
