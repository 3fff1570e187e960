#pragma once
// A TCP connection that carries a line's bytes as they come: RTU frames to a transparent serial server. It
// keeps no silences, so frames are told apart by their content.

#include "transport.h"

namespace tonalit {

class TcpStream final : public Transport {
public:
    // Takes a connected socket; closes it when destroyed.
    explicit TcpStream(int socket);
    ~TcpStream() override;
    TcpStream(const TcpStream &) = delete;
    TcpStream &operator=(const TcpStream &) = delete;

    bool write(const LineBytes &frame) override;
    ReadStatus read(LineBytes &into, Clock::time_point deadline) override;
    std::chrono::microseconds character_time() const override { return std::chrono::microseconds(0); }

private:
    int socket_ = -1;
};

} // namespace tonalit
