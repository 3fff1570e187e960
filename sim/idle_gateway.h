#pragma once
// A gateway that is there but serves nothing: a TCP listener on 127.0.0.1 that never accepts. With its queue
// full, every connection request is dropped unanswered, as by a gateway switched off behind a switch; with
// room in its queue, the system completes each connection and the gateway counts them.

#include <string>

namespace tonalit::sim {

class IdleGateway {
public:
    enum class Queue { room, full };
    // Throws std::system_error when it cannot listen or fill its queue.
    explicit IdleGateway(Queue queue);
    ~IdleGateway();
    IdleGateway(const IdleGateway &) = delete;
    IdleGateway &operator=(const IdleGateway &) = delete;

    int port() const { return port_; }
    // The panel's port name for it: "tcp://127.0.0.1:PORT".
    std::string port_name() const;
    // Connections completed since the last call (a queue with room only); they are closed.
    int take_connections();

private:
    int fd_ = -1;
    int filler_ = -1; // the one connection that fills a full queue
    int port_ = 0;
};

} // namespace tonalit::sim
