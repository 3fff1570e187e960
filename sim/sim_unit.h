#pragma once
// One device's own state on the simulated line: its registers, slots and the upload it is receiving.
// The line (the pseudo-terminal, framing, pacing and faults) is Device's; several units may share it.

#include "registers.h"
#include "sim_device.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace tonalit::sim {

struct Unit {
    using Bytes = std::vector<std::uint8_t>;

    Unit(const Options &options, int home_address);

    // Carries out one request for this unit; returns the answer frame (with its CRC).
    Bytes answer(const Bytes &frame, const Request &request, Fault fault);
    void write(int reg, std::uint16_t value, Fault fault);
    // Sets a register from outside the protocol (a test, the program's options); a command in
    // progress is forgotten when reg_cmd is set.
    void set_reg(int reg, std::uint16_t value);

    int home_address; // the address a network-settings reset brings back
    int address;
    int busy_polls;
    int latency_ms = 0; // its working time before an answer starts
    std::array<std::uint16_t, register_count> registers{};
    std::array<std::optional<Bytes>, slot_count> slots;
    std::array<std::optional<std::array<std::uint16_t, 4>>, slot_count> slot_reports;

    Bytes read(const Request &request, Fault fault);
    void run_command(std::uint16_t code, Fault fault);
    std::array<std::uint16_t, 4> slot_report(int slot) const;

    struct Pending {
        int slot;
        std::uint32_t size;
        Bytes bytes;
    };
    std::optional<Pending> pending;
    int busy_remaining = 0;
    bool command_running = false; // reg_cmd holds a command's code that reads are counting down
};

} // namespace tonalit::sim
