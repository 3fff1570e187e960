#pragma once
// A listener on 127.0.0.1 and the thread that serves it: the accept loop of the simulated device's TCP
// servers. The thread waits on the listener and on the handles its service names, and passes on what comes.

#include "socket_io.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace tonalit::sim {

class LoopbackServer {
public:
    class Service {
    public:
        virtual ~Service() = default;
        // The handles to wait on besides the listener, asked before each wait and served in this order;
        // invalid ones are left out.
        virtual std::vector<io::Native> watched() = 0;
        // Something came on the handle at this position of watched(): bytes, a hang-up or an error.
        virtual void ready(std::size_t index) = 0;
        // A connection came: the service keeps it or drops it.
        virtual void accepted(io::Handle connection) = 0;
    };

    // Listens at the port (0: a free one the system picks). Throws std::system_error.
    explicit LoopbackServer(int port);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    // Serves on a thread of its own until stop(); the service outlives it.
    void start(Service &service);
    // Wakes the thread and waits for its end; the service's handles may be closed after it.
    void stop();
    int port() const { return port_; }

    // On the serving thread: the listener closes, so later connections are refused.
    void close_listener() { listener_.close(); }
    // On the serving thread: sleeps, watching for the stop; false when the server is being stopped.
    bool pause(std::chrono::milliseconds time) const;

private:
    void serve(Service &service);

    io::Handle listener_;
    int port_ = 0;
    io::Waker waker_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace tonalit::sim
