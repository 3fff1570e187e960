#pragma once
// The device's holding registers and command codes, as 0-based Modbus register addresses.
// Both the panel and the simulated device include this header, so the two never drift apart.

#include <array>
#include <cstdint>

namespace tonalit {

// Holding registers.
constexpr int reg_addr = 0;      // new bus address (written by the settings save)
constexpr int reg_uartspeed = 1; // line-speed index, see uart_speeds; 0xFFFF when none selected
constexpr int reg_cmd = 2;       // command code; the device writes 0 back when the command is done
constexpr int reg_arg = 3;       // command argument: chunk byte count, or the slot of a commit
constexpr int reg_masterdev = 4; // network-master flag: 1 = master
constexpr int reg_remote = 5;    // remote-control flag: 1 before play/stop/delete, 0 to release
constexpr int reg_volume = 6;    // current volume
constexpr int reg_temp = 8;      // temperature
constexpr int reg_state = 9;     // state code
constexpr int reg_data = 10;     // parameter window (10..13) and data window (10..129)

constexpr int register_count = 130; // registers 0..129 exist on the device

// Command codes written into reg_cmd.
constexpr std::uint16_t cmd_idle = 0;
constexpr std::uint16_t cmd_chunk = 1; // chunk bytes in reg_data.., byte count in reg_arg
constexpr std::uint16_t cmd_play = 3;  // slot in reg_data
constexpr std::uint16_t cmd_stop = 4;
constexpr std::uint16_t cmd_delete = 5;    // slot in reg_data
constexpr std::uint16_t cmd_erase = 6;     // reg_data = 1, slot, size high, size low
constexpr std::uint16_t cmd_slot_info = 7; // slot in reg_data; report read back from reg_data..+3
constexpr std::uint16_t cmd_commit = 8;    // size high, size low in reg_data..+1; slot in reg_arg
constexpr std::uint16_t cmd_net_reset = 9; // sent to service_address
constexpr std::uint16_t cmd_net_save = 10; // after reg_addr, reg_uartspeed, reg_masterdev

constexpr std::uint16_t erase_mode = 1; // the value of reg_data in the erase set-up

// Limits.
constexpr int slot_count = 8;            // slots 0..7
constexpr int chunk_max_bytes = 240;     // one upload chunk
constexpr int chunk_max_registers = 120; // chunk_max_bytes / 2, under the 123 of one write-multiple
constexpr int slot_report_registers = 4; // reg_data..reg_data+3
constexpr int slave_address_min = 0;
constexpr int slave_address_max = 247;
constexpr int service_address = 200; // the network-settings reset goes here

// Writes that leave the same state when the device carries them out twice: the parameter and data window
// and reg_arg. Such a write whose answer did not come is sent again, up to write_repeats more times. A
// command in reg_cmd is never sent twice: the device may have carried out the first.
constexpr int write_repeats = 2;
constexpr bool write_repeatable(int first, int count) {
    return count >= 1 && ((first >= reg_data && first + count <= register_count) || (first == reg_arg && count == 1));
}

// Line-speed index written into reg_uartspeed: the item order of the speed lists (there is no 19200).
constexpr std::array<int, 5> uart_speeds = {9600, 14400, 38400, 57600, 115200};
constexpr std::uint16_t uart_speed_none = 0xFFFF; // no speed item selected

} // namespace tonalit
