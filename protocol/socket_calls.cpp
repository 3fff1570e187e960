// The socket calls made of the others, the same on every platform.
#include "socket_calls.h"

#include <cerrno>

namespace tonalit::socket_calls {

bool connected_pair(int (&ends)[2], int &error) {
    // A listener on 127.0.0.1 takes the one connection whose far end is ours, and is closed again: the same
    // connection on every platform, one kind of socket for the device's line and for its clients.
    const int listener = listen_loopback(0, 1, error);
    if (listener < 0)
        return false;
    const auto targets = tcp_addresses("127.0.0.1", local_port(listener), true);
    if (!targets || targets->empty()) {
        close(listener);
        error = EADDRNOTAVAIL;
        return false;
    }
    const HostAddress &target = targets->front();
    const int near_end = open_stream(target, error);
    if (near_end >= 0 && (error = start_connect(near_end, target)) == EINPROGRESS)
        error = 0;
    for (int tries = 0; near_end >= 0 && error == 0 && tries < 50; ++tries) {
        bool ready = false;
        if (wait_readable(&listener, &ready, 1, 100, error) < 0)
            break;
        const int far_end = accept(listener, error);
        error = 0;
        if (far_end < 0)
            continue;
        // Another program may have connected first: only our own connection is taken.
        if (peer_port(far_end) == local_port(near_end)) {
            if (wait(near_end, true, 5000, error) <= 0 || (error = connect_error(near_end)) != 0) {
                close(far_end);
                break;
            }
            set_low_delay(near_end, target.family);
            close(listener);
            ends[0] = near_end;
            ends[1] = far_end;
            return true;
        }
        close(far_end);
    }
    if (error == 0)
        error = ETIMEDOUT;
    if (near_end >= 0)
        close(near_end);
    close(listener);
    return false;
}

} // namespace tonalit::socket_calls
