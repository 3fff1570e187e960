#include "socket_io.h"

#include "socket_calls.h"

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

namespace tonalit::sim::io {

namespace {

[[noreturn]] void throw_error(int error, const char *what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A count of bytes, or what a call that moved none means to the servers: nothing now, or a broken connection.
std::ptrdiff_t moved(long n, int error) {
    if (n >= 0)
        return n;
    return error == EAGAIN || error == EINTR ? again : failed;
}

} // namespace

void Handle::close() {
    if (native_ == invalid)
        return;
    socket_calls::close(native_);
    native_ = invalid;
}

Handle listen_loopback(int port, int backlog) {
    int error = 0;
    Handle listener(socket_calls::listen_loopback(port, backlog, error));
    if (!listener.valid())
        throw_error(error, "listen on 127.0.0.1");
    return listener;
}

int local_port(Native socket) { return socket_calls::local_port(socket); }

Handle accept(Native listener) {
    int error = 0;
    return Handle(socket_calls::accept(listener, error));
}

std::pair<Handle, Handle> connected_pair() {
    int ends[2] = {invalid, invalid};
    int error = 0;
    if (!socket_calls::connected_pair(ends, error))
        throw_error(error, "connected pair");
    return {Handle(ends[0]), Handle(ends[1])};
}

std::ptrdiff_t receive(Native socket, std::uint8_t *buffer, std::size_t size) {
    int error = 0;
    const long n = socket_calls::receive_some(socket, buffer, size, error);
    return moved(n, error);
}

std::ptrdiff_t send(Native socket, const std::uint8_t *bytes, std::size_t size) {
    int error = 0;
    const long n = socket_calls::send_some(socket, bytes, size, error);
    return moved(n, error);
}

bool send_all(Native socket, const std::uint8_t *bytes, std::size_t size, std::chrono::milliseconds room_wait) {
    std::size_t done = 0;
    while (done < size) {
        const std::ptrdiff_t n = send(socket, bytes + done, size - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == failed || !wait_writable(socket, static_cast<int>(room_wait.count())))
            return false;
    }
    return true;
}

int wait_readable(Watched *watched, std::size_t count, int timeout_ms) {
    std::vector<Native> handles;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < count; ++i) {
        watched[i].ready = false;
        if (watched[i].handle == invalid)
            continue;
        handles.push_back(watched[i].handle);
        at.push_back(i);
    }
    if (handles.empty()) {
        // Nothing to watch: a plain wait, as poll with no descriptors is.
        if (timeout_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return 0;
    }
    const std::unique_ptr<bool[]> ready = std::make_unique<bool[]>(handles.size());
    int error = 0;
    const int found = socket_calls::wait_readable(handles.data(), ready.get(), handles.size(), timeout_ms, error);
    if (found < 0)
        return error == EINTR || error == EAGAIN ? 0 : -1;
    for (std::size_t k = 0; k < handles.size(); ++k)
        watched[at[k]].ready = ready[k];
    return found;
}

bool wait_writable(Native handle, int timeout_ms) {
    int error = 0;
    return socket_calls::wait(handle, true, timeout_ms, error) > 0;
}

Waker::Waker() {
    auto [read_end, write_end] = connected_pair();
    read_end_ = std::move(read_end);
    write_end_ = std::move(write_end);
}

void Waker::wake() {
    const std::uint8_t one = 1;
    // A full pipe already wakes the waiter: the byte not sent is not missed.
    send(write_end_.get(), &one, 1);
}

void Waker::drain() {
    std::uint8_t buffer[64];
    while (receive(read_end_.get(), buffer, sizeof buffer) > 0) {
    }
}

} // namespace tonalit::sim::io
