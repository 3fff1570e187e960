#pragma once
// One end of the simulated device's line: the device's own, or the master's end that a server bridges to
// its clients. The line is a pseudo-terminal where the system has them, or a pair of connected sockets.

#include "socket_io.h"

#include <cstddef>
#include <cstdint>

namespace tonalit::sim {

class LineEnd {
public:
    virtual ~LineEnd() = default;
    // Waited on for the bytes from the other end.
    virtual io::Native handle() const = 0;
    // Neither waits: a count of bytes, 0 when the other end is gone (reads), io::again or io::failed.
    virtual std::ptrdiff_t read(std::uint8_t *buffer, std::size_t size) = 0;
    virtual std::ptrdiff_t write(const std::uint8_t *bytes, std::size_t size) = 0;
    // Whether the master set the line to this speed in bit/s; a socket carries no speed.
    virtual bool at_speed(int) const { return false; }
};

// An end of a connected socket pair.
class SocketEnd : public LineEnd {
public:
    explicit SocketEnd(io::Handle socket) : socket_(std::move(socket)) {}
    io::Native handle() const override { return socket_.get(); }
    std::ptrdiff_t read(std::uint8_t *buffer, std::size_t size) override {
        return io::receive(socket_.get(), buffer, size);
    }
    std::ptrdiff_t write(const std::uint8_t *bytes, std::size_t size) override {
        return io::send(socket_.get(), bytes, size);
    }

private:
    io::Handle socket_;
};

} // namespace tonalit::sim
