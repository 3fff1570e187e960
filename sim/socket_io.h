#pragma once
// The simulated device's servers' sockets, on the socket calls the panel's own TCP lines use
// (socket_calls.h): an owner that closes them, reads and writes that give "nothing now" apart from a broken
// connection, a wait on several handles, and a waker. Every socket made here is non-blocking and is not
// inherited by child processes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tonalit::sim::io {

// A socket, as the socket calls keep it; on POSIX also any descriptor, such as the device's terminal.
using Native = int;
inline constexpr Native invalid = -1;

// What a read or a write that does not wait returns besides a count of bytes (0: the other end closed).
inline constexpr std::ptrdiff_t again = -1;  // nothing now: no byte there, or no room
inline constexpr std::ptrdiff_t failed = -2; // the connection is broken

// Owns a socket (or, on POSIX, any descriptor) and closes it.
class Handle {
public:
    Handle() = default;
    explicit Handle(Native native) : native_(native) {}
    ~Handle() { close(); }
    Handle(Handle &&other) noexcept : native_(std::exchange(other.native_, invalid)) {}
    Handle &operator=(Handle &&other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, invalid);
        }
        return *this;
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    Native get() const { return native_; }
    bool valid() const { return native_ != invalid; }
    void close();

private:
    Native native_ = invalid;
};

// A listener on 127.0.0.1 at the port (0: a free one the system picks). Throws std::system_error.
Handle listen_loopback(int port, int backlog = 8);
int local_port(Native socket);
// The next connection waiting on the listener, with Nagle's delay off; an invalid handle when none waits.
Handle accept(Native listener);
// Two connected stream sockets: what one sends, the other receives. Throws std::system_error.
std::pair<Handle, Handle> connected_pair();

std::ptrdiff_t receive(Native socket, std::uint8_t *buffer, std::size_t size);
std::ptrdiff_t send(Native socket, const std::uint8_t *bytes, std::size_t size);
// Sends every byte, waiting for room up to the time given each time the socket has none; false when the
// connection broke or stayed full.
bool send_all(Native socket, const std::uint8_t *bytes, std::size_t size,
              std::chrono::milliseconds room_wait = std::chrono::milliseconds(1000));

struct Watched {
    Native handle = invalid; // an invalid handle is left out of the wait
    bool ready = false;      // bytes to read, the other end closed, or an error
};
// Waits until a handle has something to read or timeout_ms passes (negative: no limit). The number ready;
// 0 on time-out or when a signal cut the wait short; -1 when the wait failed.
int wait_readable(Watched *watched, std::size_t count, int timeout_ms);
// Waits until the handle can take bytes; false on time-out or failure.
bool wait_writable(Native handle, int timeout_ms);

// Wakes a thread that waits on handle() among its other handles.
class Waker {
public:
    Waker();
    void wake();
    void drain(); // takes back the wakes, so that the next wait waits again
    Native handle() const { return read_end_.get(); }

private:
    Handle read_end_, write_end_;
};

} // namespace tonalit::sim::io
