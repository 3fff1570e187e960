#include "device_search.h"

#include "registers.h"

#include <algorithm>
#include <array>

namespace tonalit {

namespace {

constexpr int quick_pass_registers = reg_masterdev + 1; // 0..4: address, speed index, .., master flag
constexpr int search_address_min = 1;
// A device's own address; 0 is broadcast and 200 the service address, neither of them a device's.
bool device_address(int address) { return address >= search_address_min && address <= slave_address_max; }

// Turnaround of the device plus what a USB adapter may hold a short answer for.
constexpr std::chrono::milliseconds answer_slack(30);
constexpr int request_bytes = 8;
constexpr int longest_answer_bytes = 5 + 2 * quick_pass_registers;

class Search {
public:
    Search(Link &link, const SearchRequest &request, SearchView &view, const std::atomic<bool> &stop)
        : link_(link), request_(request), view_(view), stop_(stop) {}

    SearchResult run() {
        std::vector<int> garbled;
        int step = 0;
        const int total = static_cast<int>(request_.speeds.size());
        for (int speed : request_.speeds) {
            if (stopped())
                break;
            view_.progress({false, speed, service_address, step++, total});
            if (!open(speed, service_address))
                break;
            if (!quick(speed))
                garbled.push_back(speed);
        }
        if (request_.full_pass_speed != 0) {
            garbled.assign(1, request_.full_pass_speed);
        }
        for (int speed : garbled) {
            if (stopped() || result_.open_failed)
                break;
            full(speed);
        }
        link_.close();
        result_.stopped = stopped();
        return std::move(result_);
    }

private:
    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    bool open(int speed, int address) {
        if (link_.open(request_.port, speed, address) != OpenResult::opened) {
            result_.open_failed = true;
            result_.open_errno = link_.open_errno();
            return false;
        }
        link_.set_response_timeout(search_timeout(speed));
        return true;
    }

    // Returns false when something answered at the service address but not cleanly.
    bool quick(int speed) {
        std::array<std::uint16_t, quick_pass_registers> words{};
        if (link_.read_registers(reg_addr, quick_pass_registers, words.data())) {
            if (device_address(words[reg_addr]))
                add(words[reg_addr], speed, words[reg_masterdev] == 1, words[reg_uartspeed]);
            return true;
        }
        return link_.last_outcome() == ExchangeOutcome::timed_out;
    }

    void full(int speed) {
        if (!open(speed, search_address_min))
            return;
        const int total = slave_address_max - search_address_min + 1;
        for (int address = search_address_min; address <= slave_address_max && !stopped(); ++address) {
            view_.progress({true, speed, address, address - search_address_min, total});
            link_.set_slave(address);
            std::uint16_t own = 0;
            if (link_.read_register(reg_addr, own)) {
                std::uint16_t master = 0;
                const bool master_read = link_.read_register(reg_masterdev, master);
                add(address, speed, master_read && master == 1, uart_speed_none);
            }
        }
    }

    // A device that answered at a speed other than the one it reports (two speeds the port cannot tell
    // apart) keeps the row of the speed it reports.
    void add(int address, int speed, bool master, std::uint16_t speed_index) {
        const bool own_speed = speed_index < uart_speeds.size() && uart_speeds[speed_index] == speed;
        auto known = std::find_if(result_.devices.begin(), result_.devices.end(),
                                  [&](const FoundDevice &device) { return device.address == address; });
        if (known != result_.devices.end() && !own_speed)
            return;
        FoundDevice device;
        device.address = address;
        device.speed = speed;
        device.master = master;
        link_.set_slave(address);
        std::array<std::uint16_t, reg_state - reg_volume + 1> status{};
        if (link_.read_registers(reg_volume, static_cast<int>(status.size()), status.data())) {
            device.volume = status[0];
            device.temperature = status[reg_temp - reg_volume];
            device.state = status[reg_state - reg_volume];
        }
        if (known != result_.devices.end())
            *known = device;
        else
            result_.devices.push_back(device);
        view_.found(device);
    }

    Link &link_;
    const SearchRequest &request_;
    SearchView &view_;
    const std::atomic<bool> &stop_;
    SearchResult result_;
};

} // namespace

std::chrono::milliseconds search_timeout(int speed) {
    const double byte_ms = 10000.0 / std::max(speed, 1);
    const double silence_ms = speed <= 19200 ? 3.5 * byte_ms : 1.75;
    const double line_ms = (request_bytes + longest_answer_bytes) * byte_ms + 2 * silence_ms;
    return std::chrono::milliseconds(static_cast<int>(line_ms + 0.999)) + answer_slack;
}

SearchResult search_devices(Link &link, const SearchRequest &request, SearchView &view, const std::atomic<bool> &stop) {
    return Search(link, request, view, stop).run();
}

} // namespace tonalit
