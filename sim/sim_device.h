#pragma once
// The simulated device: a Modbus RTU slave that carries out the panel's commands on a line of its own, a
// pseudo-terminal (so a master in the same process talks to it over a real tty) or, where the system has
// none, a socket pair that RtuTcpServer serves to TCP clients. It serves on a thread of its own.

#include "line_faults.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <termios.h>
#endif

namespace tonalit::sim {

class LineEnd;

// Where the device's line ends for its master.
enum class LineKind {
    pty,         // a pseudo-terminal, whose path a serial master opens (not on Windows)
    socket_pair, // a pair of connected sockets; a server (RtuTcpServer) takes the other end with open_line()
};
#ifdef _WIN32
inline constexpr LineKind default_line = LineKind::socket_pair;
#else
inline constexpr LineKind default_line = LineKind::pty;
#endif

// One request as the device received it (logged also when it is for another address).
struct Request {
    int address = 0;
    int function = 0; // 0x03, 0x06, 0x10, or another code (answered with an exception)
    int first_register = 0;
    std::vector<std::uint16_t> values; // 0x03: {count}; 0x06: {value}; 0x10: the registers written

    // One line: "<address> <function hex> <register> <values...>", e.g. "50 06 2 7".
    std::string text() const;
    bool operator==(const Request &other) const;
};

enum class Fault {
    none,
    silent,       // answers nothing
    exception,    // answers every request with an exception (0x04, slave device failure)
    bad_crc,      // answers with a corrupted CRC
    late,         // answers late_ms after the request, past the master's 0.5 s time-out
    never_idle,   // reg_cmd never returns to 0 after a command
    silent_after, // answers fault_count requests, then nothing
    vanish_after, // answers fault_count requests, then closes the pseudo-terminal (the port vanishes)
    short_store,  // a commit stores the file without its last byte
    late_report,  // a slot report is put into registers 10 to 13 only when the command is done (with busy_polls;
                  // until then they keep what they held)
};

struct Options {
    int address = 50; // its own bus address; it also answers at 200
    // Several devices on one line, each at its address (address is then unused). At 200 they all answer at
    // once and the line carries the collision of their answers; two units at one address collide there too.
    std::vector<int> bus;
    // The device's own working time from a request to the start of its answer, ms: it comes before the wire
    // time of line_speed and before the adapter's latency.
    int latency_ms = 0;
    // The working time of the unit at the same position of bus; a missing or negative entry takes latency_ms.
    // Units that answer one request together collide where their answers overlap on the line.
    std::vector<int> bus_latency_ms;
    int line_speed = 0; // bit/s whose wire time each answer is held for; 0 answers at once
    // bit/s the devices listen at: a frame sent at another speed is noise to them and goes unanswered.
    // 0 hears every speed (a pseudo-terminal delivers bytes whatever speed is set).
    int listen_speed = 0;
    // bit/s at which every request, whatever its address, is answered with 4 to 12 random bytes (from the
    // line's seed), as a device set to another speed answers what it takes for a request: 0 never.
    int junk_speed = 0;
    int busy_polls = 0; // after each command, reg_cmd reads back the code this many times before 0
    Fault fault = Fault::none;
    int fault_count = 0;                // for silent_after and vanish_after
    int late_ms = 600;                  // for late
    std::uint8_t exception_code = 0x04; // for exception: slave device failure
    LineFaults line;                    // the line's own faults, besides the device's
    // As a USB adapter's latency timer: each answer reaches the master at the next multiple of this after its
    // last byte (counted from the device's start); 0 passes it on at once.
    int adapter_latency_ms = 0;
    std::uint16_t volume = 0, temperature = 0, state = 0;
    std::uint16_t master = 0;                        // reg_masterdev
    std::function<void(const Request &)> on_request; // called on the device's thread for each request
    // The request record keeps the last this many requests: a device that runs for days (the panel's embedded
    // one, tonalit-sim) keeps a bounded record. Far above what a test's operations send.
    std::size_t log_limit = 1'000'000;
};

// The values a device on the bench shows after power-up: tonalit-sim and the panel's embedded device start
// from these, with a record of the last start_log_limit requests (a few minutes of an upload).
constexpr std::size_t start_log_limit = 10000;
Options device_start_options();

class Device {
public:
    // Throws std::system_error when the line cannot be made.
    explicit Device(Options options = {}, LineKind line = default_line);
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // The path of the pseudo-terminal's slave side, for a master to open; empty on a socket pair.
    const std::string &port() const;
    // The master's end of the line for a server to bridge: the pseudo-terminal opened anew, or the socket
    // pair's other end, which is given once. Throws std::system_error when it cannot be opened or is gone.
    std::unique_ptr<LineEnd> open_line();
#ifndef _WIN32
    // The line settings a master left on the pseudo-terminal, read through the device's own descriptor, so
    // that a port the master holds exclusively need not be opened again; false once the terminal is closed
    // and on a socket pair.
    bool terminal_settings(termios &settings) const;
#endif

    // The requests received, oldest first: the last Options::log_limit of them.
    std::vector<Request> log() const;
    void clear_log();

    // Takes effect from the next request; count as in Options::fault_count.
    void set_fault(Fault fault, int count = 0);
    void set_busy_polls(int polls);
    // Takes effect from the next request; the seed starts afresh.
    void set_line_faults(LineFaults faults);
    int address() const;

    // The registers and slots reached below are the first device's on the line.
    std::uint16_t reg(int address) const;
    void set_reg(int address, std::uint16_t value);
    // A register of the device at position unit of Options::bus.
    void set_unit_reg(std::size_t unit, int address, std::uint16_t value);

    std::optional<std::vector<std::uint8_t>> slot(int index) const; // nullopt when empty
    void set_slot(int index, std::vector<std::uint8_t> bytes);
    void clear_slot(int index);
    // Makes the slot's report carry exactly these four words, whatever the slot holds.
    void set_slot_report(int index, std::array<std::uint16_t, 4> words);

    // Closes the line now, as a pulled cable or a removed adapter would.
    void vanish();

    // A request that came by another transport (a Modbus TCP server): the unit address and the PDU (function
    // and data). Logged and carried out as one from the line, faults included; a garbled answer is dropped.
    struct TransportAnswer {
        std::vector<std::uint8_t> pdu;     // function and data; empty: no answer
        std::chrono::milliseconds hold{0}; // the answer goes out this long after the request
        bool gone = false;                 // the device vanished on this request
    };
    TransportAnswer serve_pdu(std::uint8_t unit, const std::vector<std::uint8_t> &pdu);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tonalit::sim
