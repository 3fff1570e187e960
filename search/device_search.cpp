#include "device_search.h"

#include "control_texts.h"
#include "registers.h"
#include "search_line.h"

#include <algorithm>
#include <array>
#include <functional>

namespace tonalit {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int quick_pass_registers = reg_masterdev + 1; // 0..4: address, speed index, .., master flag
constexpr int confirm_registers = reg_state + 1;        // 0..9: the quick pass's and the status
constexpr int search_address_min = 1;
// A device's own address; 0 is broadcast and 200 the service address, neither of them a device's.
bool device_address(int address) {
    return address >= search_address_min && address <= slave_address_max && address != service_address;
}

// Turnaround of the device plus what a USB adapter may hold a short answer for.
constexpr std::chrono::milliseconds answer_slack(30);
constexpr int request_bytes = 8;
constexpr int longest_answer_bytes = 5 + 2 * quick_pass_registers;
// A late answer is caught while it comes within this after its request; the full pass listens this long
// after its last request, so that the last addresses' late answers are heard too.
constexpr std::chrono::milliseconds late_horizon = search_confirm_timeout;
// A device that answered late is confirmed with a time-out that fits how late it was, up to this.
constexpr std::chrono::milliseconds confirm_timeout_max(2000);
// A garbled answer is asked again this many times before the address is called a conflict.
constexpr int garbled_repeats = write_repeats;
// More addresses than this with answers that made no frame are one row at 200 that counts them: junk from a
// device set to another speed comes for every request, whatever its address.
constexpr std::size_t garbled_rows_max = 4;

class Search {
public:
    Search(Link &link, const SearchRequest &request, SearchView &view, const std::atomic<bool> &stop)
        : link_(link), request_(request), view_(view), stop_(stop),
          line_(link, [this] { return stop_.load(std::memory_order_relaxed); }) {}

    SearchResult run() {
        std::vector<int> several;
        const int total = static_cast<int>(request_.speeds.size());
        for (int step = 0; step < total; ++step) {
            const int speed = request_.speeds[static_cast<std::size_t>(step)];
            if (stopped())
                break;
            view_.progress({false, speed, service_address, step, total, quick_left(total - step)});
            if (!open(speed, service_address))
                break;
            // Speeds the port does not know open at one it does: that line has been asked already.
            const int line_speed = line_.port_speed();
            if (std::find(quick_done_.begin(), quick_done_.end(), line_speed) != quick_done_.end())
                continue;
            quick_done_.push_back(line_speed);
            if (!quick(line_speed))
                several.push_back(speed);
            check_open();
        }
        if (request_.full_pass_speed != 0)
            several.assign(1, request_.full_pass_speed);
        for (int speed : several) {
            if (stopped() || result_.open_failed)
                break;
            full(speed);
        }
        // Bytes at 200 that made no frame, at a speed no full pass went through: said as heard there.
        for (int speed : quick_garbled_)
            if (std::find(full_done_.begin(), full_done_.end(), speed) == full_done_.end())
                garbled(service_address, speed, 0);
        link_.close();
        result_.stopped = stopped();
        return std::move(result_);
    }

private:
    // Raised, or the link was closed under the search (a disconnect or the window closing).
    bool stopped() const { return stop_.load(std::memory_order_relaxed) || closed_; }
    void check_open() { closed_ = closed_ || !link_.is_open(); }

    std::chrono::milliseconds full_pass_time(int speed, int from_address) const {
        const int left = std::max(0, slave_address_max - from_address + 1 - (from_address <= service_address));
        return left * search_timeout(speed) + late_horizon;
    }
    std::chrono::milliseconds quick_left(int speeds_left) const {
        auto left = speeds_left * search_confirm_timeout;
        if (request_.full_pass_speed != 0)
            left += full_pass_time(request_.full_pass_speed, search_address_min);
        return left;
    }

    bool open(int speed, int address) {
        if (link_.open(request_.port, speed, address) != OpenResult::opened) {
            result_.open_failed = true;
            result_.open_errno = link_.open_errno();
            return false;
        }
        line_.reopened();
        return true;
    }

    // One request at the service address, awaited for the panel's own time-out, and the rest of that time
    // listened to: a second answer, or a garbled one, means several devices. Returns false then.
    bool quick(int speed) {
        const auto sent = Clock::now();
        const SearchAnswer answer = line_.read(service_address, reg_addr, quick_pass_registers, search_confirm_timeout);
        if (stopped())
            return true;
        // What came before the request was still on its way from an earlier speed.
        std::vector<HeardFrame> more;
        for (const HeardFrame &frame : answer.others)
            if (frame.at >= answer.sent)
                more.push_back(frame);
        const auto rest = sent + search_confirm_timeout - Clock::now();
        if (rest > Clock::duration::zero()) {
            const std::vector<HeardFrame> after = line_.listen(std::chrono::ceil<std::chrono::milliseconds>(rest));
            more.insert(more.end(), after.begin(), after.end());
        }
        if (stopped())
            return true;
        if (answer.outcome == ExchangeOutcome::answered && more.empty()) {
            confirm(answer.values[reg_addr], speed, service_address, search_confirm_timeout);
            return true;
        }
        // Bytes that made no frame, beyond noise: something is on the line at this speed.
        if (line_.junk_since_request() > noise_max_bytes) {
            quick_garbled_.push_back(speed);
            return false;
        }
        if (answer.outcome == ExchangeOutcome::silent && more.size() == 1 && more[0].crc_ok &&
            device_address(more[0].address)) {
            // One device that answers the service address in its own name.
            confirm(more[0].address, speed, more[0].address, search_confirm_timeout);
            return true;
        }
        return answer.outcome == ExchangeOutcome::silent && more.empty();
    }

    // Register 0 at every address but 200, each awaited for the allowance. A later answer is heard while
    // later addresses are asked, and listed at once: it is the read's own answer, register 0 and all. The
    // late finds are confirmed after the last address, while the line is listened to for the last ones' late
    // answers anyway.
    void full(int asked_speed) {
        if (!open(asked_speed, search_address_min))
            return;
        const int speed = line_.port_speed();
        if (std::find(full_done_.begin(), full_done_.end(), speed) != full_done_.end())
            return; // the port ran at this speed for another one already
        full_done_.push_back(speed);
        std::array<Address, slave_address_max + 1> addresses{};
        std::vector<int> heard, garbled_at;
        const auto allowance = search_timeout(speed);
        const int total = slave_address_max - search_address_min;
        Clock::time_point last_sent{};
        int done = 0;
        const TakeIn take_in = [&](const std::vector<HeardFrame> &frames) {
            for (const HeardFrame &frame : frames) {
                if (!device_address(frame.address))
                    continue;
                // Junk that happens to start with an address and a function is no answer.
                if (!frame.crc_ok && !frame.answers_single_read())
                    continue;
                Address &late = addresses[static_cast<std::size_t>(frame.address)];
                if (late.state != Address::asked)
                    continue; // not asked yet (it will be), or already settled
                late.state = Address::heard;
                late.late = frame.at - late.sent;
                heard.push_back(frame.address);
                std::uint16_t value = 0;
                if (!frame.single_value(value))
                    continue; // garbled: the confirmation tells
                if (value == frame.address)
                    add(found_device(frame.address, speed));
                else
                    mismatch(frame.address, speed, value);
            }
        };
        for (int address = search_address_min; address <= slave_address_max && !stopped(); ++address) {
            if (address == service_address)
                continue;
            view_.progress({true, speed, address, done++, total, full_pass_time(speed, address)});
            Address &asked = addresses[static_cast<std::size_t>(address)];
            asked.state = Address::asked;
            asked.sent = last_sent = Clock::now();
            const SearchAnswer answer = read_repeating_garbled(address, reg_addr, 1, allowance, &take_in);
            check_open();
            if (answer.outcome == ExchangeOutcome::answered) {
                asked.state = Address::settled;
                if (answer.values[0] == address)
                    confirm(address, speed, address, search_confirm_timeout, &take_in);
                else
                    mismatch(address, speed, answer.values[0]);
            } else if (answer.outcome == ExchangeOutcome::bad_crc) {
                asked.state = Address::settled;
                conflict(address, speed);
            } else if (answer.outcome == ExchangeOutcome::garbled) {
                garbled_at.push_back(address);
            }
        }
        // A confirmation's wait hears more late answers: they join the list being gone through.
        for (std::size_t next = 0; !stopped();) {
            if (next < heard.size()) {
                Address &late = addresses[static_cast<std::size_t>(heard[next])];
                late.state = Address::settled;
                const auto timeout = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(late.late) + allowance,
                                                search_confirm_timeout, confirm_timeout_max);
                confirm(heard[next++], speed, -1, timeout, &take_in);
                continue;
            }
            const auto rest = last_sent + late_horizon - Clock::now();
            if (rest <= Clock::duration::zero())
                break;
            take_in(line_.listen(std::chrono::ceil<std::chrono::milliseconds>(rest)));
        }
        if (stopped())
            return;
        // Garbled answers at an address that got a row after all (a late answer) were that row's.
        garbled_at.erase(
            std::remove_if(garbled_at.begin(), garbled_at.end(), [&](int address) { return has_row(address, speed); }),
            garbled_at.end());
        const auto at_speed = std::count_if(result_.devices.begin(), result_.devices.end(),
                                            [&](const FoundDevice &row) { return row.speed == speed; });
        const bool heard_at_200 =
            std::find(quick_garbled_.begin(), quick_garbled_.end(), speed) != quick_garbled_.end();
        if (garbled_at.size() > garbled_rows_max)
            garbled(service_address, speed, static_cast<int>(garbled_at.size()));
        else if (!garbled_at.empty())
            for (int address : garbled_at)
                garbled(address, speed, 0);
        else if (heard_at_200 && at_speed == 0)
            garbled(service_address, speed, 0);
    }

    struct Address {
        enum State { unasked, asked, heard, settled } state = unasked;
        Clock::time_point sent{};
        Clock::duration late{}; // heard: how long after its request the late answer came
    };
    using TakeIn = std::function<void(const std::vector<HeardFrame> &)>;

    // A read whose answer comes garbled is asked again, up to garbled_repeats times; bad_crc after the
    // last one. Frames of other addresses go to take_in.
    SearchAnswer read_repeating_garbled(int address, int reg, int count, std::chrono::milliseconds timeout,
                                        const TakeIn *take_in) {
        SearchAnswer answer;
        for (int attempt = 0; attempt <= garbled_repeats && !stopped(); ++attempt) {
            answer = line_.read(address, reg, count, timeout);
            if (take_in != nullptr)
                (*take_in)(answer.others);
            if (answer.outcome != ExchangeOutcome::bad_crc)
                break;
        }
        return answer;
    }

    // One read of registers 0..9 at the address: register 0 must hold the address. asked is the address
    // whose answer named it (200 in the quick pass); -1 for a late find, listed already.
    void confirm(int address, int speed, int asked, std::chrono::milliseconds timeout,
                 const TakeIn *take_in = nullptr) {
        if (!device_address(address)) {
            mismatch(asked, speed, address);
            return;
        }
        const SearchAnswer answer = read_repeating_garbled(address, reg_addr, confirm_registers, timeout, take_in);
        check_open();
        if (stopped() && answer.outcome != ExchangeOutcome::answered)
            return;
        switch (answer.outcome) {
        case ExchangeOutcome::answered:
            break;
        case ExchangeOutcome::bad_crc:
            conflict(address, speed);
            return;
        case ExchangeOutcome::garbled:
            garbled(address, speed, 0);
            return;
        default:
            // A late find keeps the row its own answer gave it; an address named at 200 that does not answer
            // is shown as named there.
            if (asked >= 0 && asked != address)
                mismatch(asked, speed, address);
            return;
        }
        const std::vector<std::uint16_t> &words = answer.values;
        if (words[reg_addr] != address) {
            mismatch(address, speed, words[reg_addr]);
            return;
        }
        FoundDevice device = found_device(address, speed);
        device.master = words[reg_masterdev] == 1;
        device.volume = words[reg_volume];
        device.temperature = words[reg_temp];
        device.state = words[reg_state];
        add(device);
    }

    static FoundDevice found_device(int address, int speed) {
        FoundDevice device;
        device.address = address;
        device.speed = speed;
        return device;
    }
    static FoundDevice row_of(FoundKind kind, int address, int speed) {
        FoundDevice row;
        row.kind = kind;
        row.address = address;
        row.speed = speed;
        return row;
    }
    void conflict(int address, int speed) { add(row_of(FoundKind::conflict, address, speed)); }
    void mismatch(int address, int speed, int named) {
        FoundDevice row = row_of(FoundKind::mismatch, address, speed);
        row.named_address = named;
        add(row);
    }
    // count: see FoundDevice::garbled_addresses.
    void garbled(int address, int speed, int count) {
        FoundDevice row = row_of(FoundKind::garbled, address, speed);
        row.garbled_addresses = count;
        add(row);
    }
    bool has_row(int address, int speed) const {
        return std::any_of(result_.devices.begin(), result_.devices.end(),
                           [&](const FoundDevice &row) { return row.address == address && row.speed == speed; });
    }

    // A row replaces the row of its address found at the same line speed.
    void add(const FoundDevice &row) {
        auto known = std::find_if(result_.devices.begin(), result_.devices.end(), [&](const FoundDevice &device) {
            return device.address == row.address && device.speed == row.speed;
        });
        if (known != result_.devices.end())
            *known = row;
        else
            result_.devices.push_back(row);
        view_.found(row);
    }

    Link &link_;
    const SearchRequest &request_;
    SearchView &view_;
    const std::atomic<bool> &stop_;
    SearchLine line_;
    SearchResult result_;
    bool closed_ = false;
    std::vector<int> quick_done_, full_done_; // the line speeds gone through
    std::vector<int> quick_garbled_;          // line speeds at which bytes that made no frame came at 200
};

} // namespace

int count_of(const SearchResult &result, FoundKind kind) {
    return static_cast<int>(std::count_if(result.devices.begin(), result.devices.end(),
                                          [&](const FoundDevice &row) { return row.kind == kind; }));
}

std::string found_note(const FoundDevice &row) {
    switch (row.kind) {
    case FoundKind::conflict:
        return control_texts::conflict_note;
    case FoundKind::mismatch:
        return control_texts::mismatch_note(row.address, row.named_address);
    case FoundKind::garbled:
        return control_texts::garbled_note(row.garbled_addresses);
    case FoundKind::device:
        break;
    }
    return {};
}

std::string search_progress_text(const SearchProgress &p) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(p.left).count();
    return control_texts::search_progress(p.speed, p.address, p.full_pass ? slave_address_max : 0,
                                          std::max<std::int64_t>(seconds, 1));
}

std::string search_summary(const SearchResult &result) {
    return control_texts::search_summary(count_of(result, FoundKind::device), count_of(result, FoundKind::conflict),
                                         count_of(result, FoundKind::mismatch), count_of(result, FoundKind::garbled));
}

const char *found_kind_name(FoundKind kind) {
    switch (kind) {
    case FoundKind::conflict:
        return "conflict";
    case FoundKind::mismatch:
        return "mismatch";
    case FoundKind::garbled:
        return "garbled";
    case FoundKind::device:
        break;
    }
    return "device";
}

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
