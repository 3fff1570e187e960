#include "sim_device.h"

#include "adapter_latency.h"
#include "registers.h"
#include "word_order.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace tonalit::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t fn_read = 0x03;
constexpr std::uint8_t fn_write_single = 0x06;
constexpr std::uint8_t fn_write_multiple = 0x10;

constexpr std::uint8_t ex_illegal_function = 0x01;
constexpr std::uint8_t ex_illegal_address = 0x02;
constexpr std::uint8_t ex_illegal_value = 0x03;

constexpr int read_max_registers = 125;
constexpr int write_max_registers = 123;
constexpr int broadcast_address = 0;

// A frame of an unknown function has no length of its own: it ends when the line has been quiet this long.
constexpr auto unknown_frame_quiet = std::chrono::milliseconds(4);
// A partial frame followed by this much silence is discarded, so the next request starts clean.
constexpr auto resync_quiet = std::chrono::milliseconds(20);
// How long the serving thread waits in poll when nothing is pending; the wake-up eventfd cuts it short.
constexpr int idle_poll_ms = 200;

// Registers a new address written into reg_addr may take; others leave the address as it is.
constexpr int device_address_min = 1;
constexpr int device_address_max = 247;
constexpr std::uint16_t default_speed_index = 4;

std::uint16_t crc16(const std::uint8_t *data, std::size_t n) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

// CRC-16/MODBUS goes on the line low byte first.
void append_crc(Bytes &frame) {
    const std::uint16_t crc = crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool crc_ok(const Bytes &frame) {
    if (frame.size() < 4)
        return false;
    const std::uint16_t crc = crc16(frame.data(), frame.size() - 2);
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

std::uint16_t word_at(const Bytes &frame, std::size_t i) {
    return static_cast<std::uint16_t>(frame[i] << 8 | frame[i + 1]);
}

void put_word(Bytes &frame, std::uint16_t value) {
    frame.push_back(static_cast<std::uint8_t>(value >> 8));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The frame length a function implies, once enough of the header is in; 0 while more bytes are needed.
// nullopt: a function without a known length, framed by silence.
std::optional<std::size_t> frame_length(const Bytes &rx) {
    if (rx.size() < 2)
        return 0;
    switch (rx[1]) {
    case fn_read:
    case fn_write_single:
        return 8;
    case fn_write_multiple:
        return rx.size() < 7 ? 0 : std::size_t{9} + rx[6];
    default:
        return std::nullopt;
    }
}

void set_raw(int fd) {
    termios tios{};
    if (tcgetattr(fd, &tios) == 0) {
        cfmakeraw(&tios);
        tcsetattr(fd, TCSANOW, &tios);
    }
}

[[noreturn]] void throw_system(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

// The model of a real line: C per byte, t3.5 of silence between frames.
struct LinePace {
    Clock::duration byte_time{};
    Clock::duration t35{};

    explicit LinePace(int speed) {
        if (speed <= 0)
            return;
        const double c = 10.0 / speed;
        byte_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c));
        t35 = speed <= 19200 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(3.5 * c))
                             : std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(1750));
    }
    bool active() const { return byte_time != Clock::duration::zero(); }
};

} // namespace

std::string Request::text() const {
    char head[64];
    std::snprintf(head, sizeof head, "%d %02X %d", address, function, first_register);
    std::string line = head;
    for (std::uint16_t value : values)
        line += ' ' + std::to_string(value);
    return line;
}

bool Request::operator==(const Request &other) const {
    return address == other.address && function == other.function && first_register == other.first_register &&
           values == other.values;
}

struct Device::Impl {
    explicit Impl(Options options);
    ~Impl();

    void serve();
    void serve_requests();
    // What the device does with one request frame: logged, carried out, answered or not.
    struct Reply {
        bool taken = false;                       // a whole frame with a good CRC while the device is there
        bool gone = false;                        // the device vanished on it
        Bytes answer;                             // empty: no answer
        int hold_ms = 0;                          // a late answer goes out this long after the request
        FrameFault line_fault = FrameFault::none; // what the line does to the request and its answer
    };
    Reply respond(const Bytes &frame);
    void handle_frame(const Bytes &frame, Clock::time_point first_byte);
    // Carries out one request for this device; returns the answer frame.
    Bytes answer_locked(const Bytes &frame, const Request &request);
    Bytes read_locked(const Request &request);
    void write_locked(int reg, std::uint16_t value);
    void run_command_locked(std::uint16_t code);
    std::array<std::uint16_t, 4> slot_report_locked(int slot) const;
    void close_pty_locked();
    void send_answer_locked(const Bytes &answer, FrameFault fault, std::unique_lock<std::mutex> &lock);
    // Sleeps until the deadline; returns false when the device is being stopped meanwhile.
    bool sleep_until(Clock::time_point deadline);
    void wake();
    static void check_slot(int index);

    mutable std::mutex mutex;
    std::condition_variable pty_closed;
    Options options;
    std::function<void(const Request &)> on_request;

    Clock::time_point line_free{}; // the end of the silence after the last paced answer (serving thread only)
    AdapterLatency adapter;
    std::array<std::uint16_t, register_count> registers{};
    std::array<std::optional<Bytes>, slot_count> slots;
    std::array<std::optional<std::array<std::uint16_t, 4>>, slot_count> slot_reports;
    struct Pending {
        int slot;
        std::uint32_t size;
        Bytes bytes;
    };
    std::optional<Pending> pending;
    std::vector<Request> requests;

    int address;
    Fault fault;
    int fault_count;
    int answered_since_fault = 0;
    int busy_polls;
    int busy_remaining = 0;
    bool command_running = false; // reg_cmd holds a command's code that reads are counting down
    Line line;

    std::string port_path;
    int master_fd = -1;
    int slave_fd = -1; // held open so that the master side never sees a hang-up between clients
    int wake_fd = -1;
    bool pty_open = false;
    bool vanish_requested = false;
    bool stopping = false;
    std::thread thread;
};

Device::Impl::Impl(Options opts)
    : options(std::move(opts)), on_request(options.on_request),
      adapter(std::chrono::milliseconds(options.adapter_latency_ms), Clock::now()), address(options.address),
      fault(options.fault), fault_count(options.fault_count), busy_polls(options.busy_polls), line(options.line) {
    registers[reg_addr] = static_cast<std::uint16_t>(options.address);
    registers[reg_uartspeed] = default_speed_index;
    registers[reg_volume] = options.volume;
    registers[reg_temp] = options.temperature;
    registers[reg_state] = options.state;
    registers[reg_masterdev] = options.master;

    master_fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_fd < 0)
        throw_system("posix_openpt");
    if (grantpt(master_fd) != 0 || unlockpt(master_fd) != 0) {
        ::close(master_fd);
        throw_system("grantpt/unlockpt");
    }
    const char *name = ptsname(master_fd);
    if (name == nullptr) {
        ::close(master_fd);
        throw_system("ptsname");
    }
    port_path = name;
    set_raw(master_fd);
    fcntl(master_fd, F_SETFL, fcntl(master_fd, F_GETFL) | O_NONBLOCK);
    slave_fd = ::open(port_path.c_str(), O_RDWR | O_NOCTTY);
    if (slave_fd < 0) {
        ::close(master_fd);
        throw_system(port_path.c_str());
    }
    set_raw(slave_fd);
    wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        ::close(slave_fd);
        ::close(master_fd);
        throw_system("eventfd");
    }
    pty_open = true;
    thread = std::thread([this] { serve(); });
}

Device::Impl::~Impl() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake();
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    close_pty_locked();
    ::close(wake_fd);
}

void Device::Impl::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
}

void Device::Impl::close_pty_locked() {
    if (!pty_open)
        return;
    ::close(slave_fd);
    ::close(master_fd);
    slave_fd = master_fd = -1;
    pty_open = false;
    pty_closed.notify_all();
}

bool Device::Impl::sleep_until(Clock::time_point deadline) {
    // Long holds (a late answer) watch the wake-up fd, so that the destructor is not kept waiting;
    // the last stretch is a plain sleep for precision.
    constexpr auto watch_step = std::chrono::milliseconds(20);
    while (deadline - Clock::now() > watch_step) {
        pollfd pfd{wake_fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(watch_step.count())) > 0) {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping || vanish_requested)
                return false;
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
        }
    }
    std::this_thread::sleep_until(deadline);
    return true;
}

void Device::Impl::serve() {
    // The line pacing sleeps to deadlines of a few microseconds' grain; the default timer slack would
    // add tens of microseconds to every one of them.
    prctl(PR_SET_TIMERSLACK, 1UL);
    serve_requests();
    // However serving ended, the port goes with it, so that nobody waits on a device that is gone.
    std::lock_guard<std::mutex> lock(mutex);
    close_pty_locked();
}

void Device::Impl::serve_requests() {
    Bytes rx;
    Clock::time_point first_byte{}, last_byte{};
    for (;;) {
        int master;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (vanish_requested)
                close_pty_locked();
            if (stopping || !pty_open)
                return;
            master = master_fd;
        }

        int timeout_ms = idle_poll_ms;
        if (!rx.empty()) {
            const auto quiet = frame_length(rx) ? resync_quiet : unknown_frame_quiet;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(last_byte + quiet - Clock::now());
            timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
        }
        pollfd fds[2] = {{master, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int ready = poll(fds, 2, timeout_ms);
        if (ready < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t buffer[512];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                const auto now = Clock::now();
                if (rx.empty())
                    first_byte = now;
                last_byte = now;
                rx.insert(rx.end(), buffer, buffer + n);
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Not expected while the device holds its own slave fd; never spin on it.
            std::this_thread::sleep_for(unknown_frame_quiet);
        }

        // Take every whole frame the buffer holds.
        while (!rx.empty()) {
            const auto length = frame_length(rx);
            const auto now = Clock::now();
            if (!length) {
                if (now - last_byte < unknown_frame_quiet)
                    break;
                const Bytes frame = std::move(rx);
                rx.clear();
                handle_frame(frame, first_byte);
            } else if (*length != 0 && rx.size() >= *length) {
                const Bytes frame(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(*length));
                rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(*length));
                handle_frame(frame, first_byte);
                first_byte = Clock::now();
            } else {
                if (now - last_byte >= resync_quiet)
                    rx.clear();
                break;
            }
        }
    }
}

Device::Impl::Reply Device::Impl::respond(const Bytes &frame) {
    Reply reply;
    if (!crc_ok(frame))
        return reply;

    Request request;
    request.address = frame[0];
    request.function = frame[1];
    if (request.function == fn_read || request.function == fn_write_single) {
        request.first_register = word_at(frame, 2);
        request.values = {word_at(frame, 4)};
    } else if (request.function == fn_write_multiple) {
        request.first_register = word_at(frame, 2);
        const std::size_t byte_count = frame[6];
        for (std::size_t i = 0; i + 1 < byte_count; i += 2)
            request.values.push_back(word_at(frame, 7 + i));
    }

    Bytes &answer = reply.answer;
    int &hold_ms = reply.hold_ms;
    bool vanish_now = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!pty_open)
            return reply;
        reply.line_fault = line.fault_for(request);
        if (reply.line_fault == FrameFault::lose_request)
            return reply;
        reply.taken = true;
        requests.push_back(request);
        const bool for_us =
            request.address != broadcast_address && (request.address == address || request.address == service_address);
        if (for_us) {
            switch (fault) {
            case Fault::silent:
                break;
            case Fault::silent_after:
                if (answered_since_fault < fault_count) {
                    ++answered_since_fault;
                    answer = answer_locked(frame, request);
                }
                break;
            case Fault::vanish_after:
                if (answered_since_fault < fault_count) {
                    ++answered_since_fault;
                    answer = answer_locked(frame, request);
                } else {
                    vanish_now = true;
                }
                break;
            case Fault::exception:
                answer = {frame[0], static_cast<std::uint8_t>(frame[1] | 0x80), options.exception_code};
                append_crc(answer);
                break;
            case Fault::bad_crc:
                answer = answer_locked(frame, request);
                answer.back() ^= 0xFF;
                break;
            case Fault::late:
                answer = answer_locked(frame, request);
                hold_ms = options.late_ms;
                break;
            default:
                answer = answer_locked(frame, request);
                break;
            }
        }
    }

    if (on_request)
        on_request(request);

    if (vanish_now) {
        std::lock_guard<std::mutex> lock(mutex);
        vanish_requested = true;
        close_pty_locked();
        reply.gone = true;
        reply.answer.clear();
    }
    return reply;
}

void Device::Impl::handle_frame(const Bytes &frame, Clock::time_point first_byte) {
    const Reply reply = respond(frame);
    if (!reply.taken || reply.gone)
        return;
    const Bytes &answer = reply.answer;
    const LinePace pace(options.line_speed);

    // The pacing model: the request's bytes, t3.5, the answer's bytes, counted from the request's first byte,
    // and a request that came while the line was still in its silence after the last answer starts after it.
    if (pace.active())
        first_byte = std::max(first_byte, line_free);
    auto answer_end = first_byte + static_cast<std::int64_t>(frame.size() + answer.size()) * pace.byte_time;
    if (!answer.empty())
        answer_end += pace.t35;
    if (reply.hold_ms > 0)
        answer_end = std::max(answer_end, first_byte + std::chrono::milliseconds(reply.hold_ms));
    if (!answer.empty()) {
        // A USB adapter passes the answer on only when its latency timer next expires.
        if (!sleep_until(adapter.release(answer_end)))
            return;
        std::unique_lock<std::mutex> lock(mutex);
        send_answer_locked(answer, reply.line_fault, lock);
    }
    if (pace.active())
        line_free = answer_end + pace.t35;
}

// The answer as the line delivers it. A trickled answer goes a byte at a time until it is whole, or until
// the master sends again, as a real device gives up on an answer when the line turns.
void Device::Impl::send_answer_locked(const Bytes &answer, FrameFault frame_fault, std::unique_lock<std::mutex> &lock) {
    if (!pty_open)
        return;
    if (!line.trickles()) {
        const Bytes bytes = line.shaped(answer, frame_fault);
        [[maybe_unused]] ssize_t n = ::write(master_fd, bytes.data(), bytes.size());
        return;
    }
    const Bytes bytes = Line::trickled(answer);
    const int gap_ms = line.trickle_ms();
    [[maybe_unused]] ssize_t n = ::write(master_fd, bytes.data(), 3);
    for (std::size_t i = 3; i < bytes.size(); ++i) {
        const int master = master_fd;
        lock.unlock();
        pollfd fds[2] = {{master, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        const int ready = poll(fds, 2, gap_ms);
        lock.lock();
        if (ready != 0 || stopping || vanish_requested || !pty_open)
            return; // the master sent a request, or the device is being stopped
        n = ::write(master_fd, &bytes[i], 1);
    }
}

Bytes Device::Impl::answer_locked(const Bytes &frame, const Request &request) {
    auto exception = [&](std::uint8_t code) {
        Bytes out{frame[0], static_cast<std::uint8_t>(frame[1] | 0x80), code};
        append_crc(out);
        return out;
    };
    const int first = request.first_register;
    Bytes out;
    switch (request.function) {
    case fn_read: {
        const int count = request.values[0];
        if (count < 1 || count > read_max_registers)
            return exception(ex_illegal_value);
        if (first + count > register_count)
            return exception(ex_illegal_address);
        return read_locked(request);
    }
    case fn_write_single:
        if (first >= register_count)
            return exception(ex_illegal_address);
        write_locked(first, request.values[0]);
        out.assign(frame.begin(), frame.begin() + 6);
        break;
    case fn_write_multiple: {
        const int count = word_at(frame, 4);
        if (count < 1 || count > write_max_registers || frame[6] != 2 * count)
            return exception(ex_illegal_value);
        if (first + count > register_count)
            return exception(ex_illegal_address);
        // Values first, then a command among them, so that its parameters are in place.
        bool command = false;
        for (int i = 0; i < count; ++i) {
            const int reg = first + i;
            if (reg == reg_cmd)
                command = true;
            else
                write_locked(reg, request.values[static_cast<std::size_t>(i)]);
        }
        if (command)
            write_locked(reg_cmd, request.values[static_cast<std::size_t>(reg_cmd - first)]);
        out.assign(frame.begin(), frame.begin() + 6);
        break;
    }
    default:
        return exception(ex_illegal_function);
    }
    append_crc(out);
    return out;
}

Bytes Device::Impl::read_locked(const Request &request) {
    const int first = request.first_register;
    const int count = request.values[0];
    Bytes out{static_cast<std::uint8_t>(request.address), fn_read, static_cast<std::uint8_t>(2 * count)};
    for (int reg = first; reg < first + count; ++reg) {
        if (reg == reg_cmd && command_running) {
            if (busy_remaining > 0) {
                --busy_remaining;
            } else if (fault != Fault::never_idle) {
                registers[reg_cmd] = cmd_idle;
                command_running = false;
            }
        }
        put_word(out, registers[static_cast<std::size_t>(reg)]);
    }
    append_crc(out);
    return out;
}

void Device::Impl::write_locked(int reg, std::uint16_t value) {
    registers[static_cast<std::size_t>(reg)] = value;
    if (reg == reg_addr && value >= device_address_min && value <= device_address_max)
        address = value; // taken up at once: the next request is answered at the new address
    if (reg == reg_cmd) {
        command_running = false;
        if (value != cmd_idle)
            run_command_locked(value);
    }
}

std::array<std::uint16_t, 4> Device::Impl::slot_report_locked(int slot) const {
    if (slot < 0 || slot >= slot_count)
        return {0xFFFF, 0xFFFF, 0, 0};
    if (slot_reports[static_cast<std::size_t>(slot)])
        return *slot_reports[static_cast<std::size_t>(slot)];
    if (!slots[static_cast<std::size_t>(slot)])
        return {0xFFFF, 0xFFFF, 0, 0};
    const auto size = static_cast<std::uint32_t>(slots[static_cast<std::size_t>(slot)]->size());
    return {static_cast<std::uint16_t>(size & 0xFFFF), static_cast<std::uint16_t>(size >> 16), 0, 0};
}

void Device::Impl::run_command_locked(std::uint16_t code) {
    auto param = [this](int k) { return registers[static_cast<std::size_t>(reg_data + k)]; };
    auto valid_slot = [](int slot) { return slot >= 0 && slot < slot_count; };
    switch (code) {
    case cmd_erase:
        if (valid_slot(param(1)))
            pending = Pending{param(1), static_cast<std::uint32_t>(param(2)) << 16 | param(3), {}};
        break;
    case cmd_chunk: {
        const int n = registers[reg_arg];
        if (pending && n <= chunk_max_bytes) {
            const std::size_t at = pending->bytes.size();
            pending->bytes.resize(at + static_cast<std::size_t>(n));
            unpack_chunk(&registers[reg_data], n, pending->bytes.data() + at);
        }
        break;
    }
    case cmd_commit: {
        const int slot = registers[reg_arg];
        if (pending && valid_slot(slot)) {
            Bytes file = std::move(pending->bytes);
            if (fault == Fault::short_store && !file.empty())
                file.pop_back();
            slots[static_cast<std::size_t>(slot)] = std::move(file);
            pending.reset();
        }
        break;
    }
    case cmd_slot_info: {
        const auto report = slot_report_locked(param(0));
        std::copy(report.begin(), report.end(), registers.begin() + reg_data);
        break;
    }
    case cmd_play:
        registers[reg_state] = 1;
        break;
    case cmd_stop:
        registers[reg_state] = 0;
        break;
    case cmd_delete:
        if (valid_slot(param(0)))
            slots[static_cast<std::size_t>(param(0))].reset();
        break;
    case cmd_net_save:
        break; // reg_addr took effect when written; the rest is kept as written
    case cmd_net_reset:
        address = options.address;
        registers[reg_addr] = static_cast<std::uint16_t>(options.address);
        registers[reg_masterdev] = 0;
        registers[reg_uartspeed] = default_speed_index;
        break;
    default:
        break;
    }
    busy_remaining = busy_polls;
    if (busy_remaining > 0 || fault == Fault::never_idle)
        command_running = true;
    else
        registers[reg_cmd] = cmd_idle;
}

void Device::Impl::check_slot(int index) {
    if (index < 0 || index >= slot_count)
        throw std::out_of_range("slot " + std::to_string(index) + " is not 0.." + std::to_string(slot_count - 1));
}

Options device_start_options() {
    Options options;
    options.volume = 12;
    options.temperature = 25;
    return options;
}

Device::Device(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Device::~Device() = default;

const std::string &Device::port() const { return impl_->port_path; }

std::vector<Request> Device::log() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

void Device::clear_log() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->requests.clear();
}

void Device::set_fault(Fault fault, int count) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->fault = fault;
    impl_->fault_count = count;
    impl_->answered_since_fault = 0;
}

void Device::set_line_faults(LineFaults faults) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->line = Line(std::move(faults));
}

void Device::set_busy_polls(int polls) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->busy_polls = polls;
}

int Device::address() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->address;
}

std::uint16_t Device::reg(int address) const {
    if (address < 0 || address >= register_count)
        throw std::out_of_range("register " + std::to_string(address));
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->registers[static_cast<std::size_t>(address)];
}

void Device::set_reg(int address, std::uint16_t value) {
    if (address < 0 || address >= register_count)
        throw std::out_of_range("register " + std::to_string(address));
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->registers[static_cast<std::size_t>(address)] = value;
    if (address == reg_cmd)
        impl_->command_running = false;
}

std::optional<std::vector<std::uint8_t>> Device::slot(int index) const {
    Impl::check_slot(index);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->slots[static_cast<std::size_t>(index)];
}

void Device::set_slot(int index, std::vector<std::uint8_t> bytes) {
    Impl::check_slot(index);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->slots[static_cast<std::size_t>(index)] = std::move(bytes);
}

void Device::clear_slot(int index) {
    Impl::check_slot(index);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->slots[static_cast<std::size_t>(index)].reset();
}

void Device::set_slot_report(int index, std::array<std::uint16_t, 4> words) {
    Impl::check_slot(index);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->slot_reports[static_cast<std::size_t>(index)] = words;
}

Device::TransportAnswer Device::serve_pdu(std::uint8_t unit, const std::vector<std::uint8_t> &pdu) {
    Bytes frame{unit};
    frame.insert(frame.end(), pdu.begin(), pdu.end());
    append_crc(frame);
    TransportAnswer out;
    // Framed by its transport, the request is whole once it is complete enough to parse.
    const auto length = frame_length(frame);
    if (frame.size() < 4 || (length && *length != frame.size()))
        return out;
    const Impl::Reply reply = impl_->respond(frame);
    out.gone = reply.gone;
    out.hold = std::chrono::milliseconds(reply.hold_ms);
    if (crc_ok(reply.answer) && reply.line_fault == FrameFault::none)
        out.pdu.assign(reply.answer.begin() + 1, reply.answer.end() - 2);
    return out;
}

void Device::vanish() {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (!impl_->pty_open)
        return;
    impl_->vanish_requested = true;
    if (std::this_thread::get_id() == impl_->thread.get_id()) {
        impl_->close_pty_locked();
        return;
    }
    impl_->wake();
    impl_->pty_closed.wait(lock, [this] { return !impl_->pty_open; });
}

} // namespace tonalit::sim
