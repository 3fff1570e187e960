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

// What a row of the search stands for.
enum class FoundKind {
    device,   // answers at its address, and its register 0 holds that address
    conflict, // something answers at the address, always garbled: two devices share it
    mismatch, // answers at the address, but its register 0 names another (named_address)
    garbled,  // bytes came back for the address that never made a frame; at 200, for garbled_addresses
};

struct FoundDevice {
    FoundKind kind = FoundKind::device;
    int address = 0;       // the address it answers at
    int speed = 0;         // bit/s at which it answered
    int named_address = 0; // mismatch: what its register 0 holds
    // garbled at the service address: the addresses of the full pass whose answers came so, too many for a
    // row each (a device set to another speed answers junk to every request); 0 when only 200's did.
    int garbled_addresses = 0;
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
    std::chrono::milliseconds left{0}; // the search's time still to come, as far as it can be told
};

class SearchView {
public:
    virtual ~SearchView() = default;
    virtual void progress(const SearchProgress &progress) = 0;
    virtual void found(const FoundDevice &device) = 0;
};

struct SearchResult {
    std::vector<FoundDevice> devices; // in the order found, one row per address, of every kind
    bool stopped = false;             // the stop flag, or the link closed under it, ended it early
    bool open_failed = false;         // the port did not open; open_errno says why
    int open_errno = 0;
};

// The rows of a kind.
int count_of(const SearchResult &result, FoundKind kind);
// What a conflict or a mismatch row says, in the operator's words ("отвечает на 50, адрес в регистре 51");
// empty for a device.
std::string found_note(const FoundDevice &row);
// The progress as the operator reads it: "Скорость 115200 бит/с: адрес 57 из 247, осталось около 8 с".
std::string search_progress_text(const SearchProgress &progress);
// The end of a search: "Найдено устройств: 3.", with the conflicts and mismatches when there are any.
std::string search_summary(const SearchResult &result);
// The kind as scripts see it: "device", "conflict", "mismatch".
const char *found_kind_name(FoundKind kind);

// The allowance for one whole answer at a speed in the full pass: the request's and the answer's bytes, the
// silences around them, and room for the device's turnaround and an adapter's latency. A slower answer is
// still caught, as it comes while later addresses are asked.
std::chrono::milliseconds search_timeout(int speed);
// How long the quick pass waits at the service address, and a find is confirmed: the panel's own time-out.
inline constexpr std::chrono::milliseconds search_confirm_timeout{500};

// Runs the quick pass (registers 0..4 at the service address at each speed) and, where called for, the
// full pass (register 0 at every address 1..247 but 200 at one speed). Every find is confirmed by a read
// of registers 0..9 at its address. Uses the link it is given and leaves it closed. stop may be raised from
// another thread; the search ends within the wait in flight, as it does when the link is closed under it.
SearchResult search_devices(Link &link, const SearchRequest &request, SearchView &view, const std::atomic<bool> &stop);

} // namespace tonalit
