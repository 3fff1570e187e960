#pragma once
// The device search: which devices answer on a port, at which speed and address.

#include "link.h"
#include "registers.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tonalit {

struct FoundDevice {
    int address = 0;
    int speed = 0; // bit/s at which it answered
    bool master = false;
    // Read at the device's own address; nullopt when that read failed.
    std::optional<std::uint16_t> volume, temperature, state;
};

struct SearchRequest {
    std::string port;
    std::vector<int> speeds{uart_speeds.begin(), uart_speeds.end()}; // the quick pass tries each in turn
    // A full pass at this speed, whatever the quick pass found; 0 runs one only where answers at the
    // service address came garbled (several devices answered at once).
    int full_pass_speed = 0;
};

struct SearchProgress {
    bool full_pass = false;
    int speed = 0;
    int address = 0; // the address being asked
    int done = 0, total = 0;
};

class SearchView {
public:
    virtual ~SearchView() = default;
    virtual void progress(const SearchProgress &progress) = 0;
    virtual void found(const FoundDevice &device) = 0;
};

struct SearchResult {
    std::vector<FoundDevice> devices; // in the order found, one row per address
    bool stopped = false;             // the stop flag ended it early
    bool open_failed = false;         // the port did not open; open_errno says why
    int open_errno = 0;
};

// The time-out for one whole answer at a speed: the request's and the answer's bytes, the silences
// around them, and room for the device's turnaround and an adapter's latency.
std::chrono::milliseconds search_timeout(int speed);

// Runs the quick pass (registers 0..4 at the service address at each speed) and, where called for, the
// full pass (register 0 at every address 1..247 at one speed). Uses the link it is given and leaves it
// closed. stop may be raised from another thread; the search ends after the request in flight.
SearchResult search_devices(Link &link, const SearchRequest &request, SearchView &view, const std::atomic<bool> &stop);

} // namespace tonalit
