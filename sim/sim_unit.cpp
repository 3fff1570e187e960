#include "sim_unit.h"

#include "frame_table.h"
#include "rtu_crc.h"
#include "word_order.h"

#include <algorithm>

namespace tonalit::sim {

namespace {

using frame::fn_read;
using frame::fn_write_multiple;
using frame::fn_write_single;

constexpr std::uint8_t ex_illegal_function = 0x01;
constexpr std::uint8_t ex_illegal_address = 0x02;
constexpr std::uint8_t ex_illegal_value = 0x03;

using frame::read_max_registers;
using frame::write_max_registers;

// Registers a new address written into reg_addr may take; others leave the address as it is.
constexpr int device_address_min = 1;
constexpr int device_address_max = 247;
constexpr std::uint16_t default_speed_index = 4;

std::uint16_t word_at(const Unit::Bytes &frame, std::size_t i) {
    return static_cast<std::uint16_t>(frame[i] << 8 | frame[i + 1]);
}

void put_word(Unit::Bytes &frame, std::uint16_t value) {
    frame.push_back(static_cast<std::uint8_t>(value >> 8));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

} // namespace

Unit::Unit(const Options &options, int home) : home_address(home), address(home), busy_polls(options.busy_polls) {
    registers[reg_addr] = static_cast<std::uint16_t>(home);
    registers[reg_uartspeed] = default_speed_index;
    registers[reg_volume] = options.volume;
    registers[reg_temp] = options.temperature;
    registers[reg_state] = options.state;
    registers[reg_masterdev] = options.master;
}

void Unit::set_reg(int reg, std::uint16_t value) {
    registers[static_cast<std::size_t>(reg)] = value;
    if (reg == reg_cmd) {
        command_running = false;
        report_due.reset();
    }
}

Unit::Bytes Unit::answer(const Bytes &frame, const Request &request, Fault fault) {
    auto exception = [&](std::uint8_t code) { return frame::exception_answer(frame[0], frame[1], code); };
    const int first = request.first_register;
    Bytes out;
    switch (request.function) {
    case fn_read: {
        const int count = request.values[0];
        if (count < 1 || count > read_max_registers)
            return exception(ex_illegal_value);
        if (first + count > register_count)
            return exception(ex_illegal_address);
        return read(request, fault);
    }
    case fn_write_single:
        if (first >= register_count)
            return exception(ex_illegal_address);
        write(first, request.values[0], fault);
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
                write(reg, request.values[static_cast<std::size_t>(i)], fault);
        }
        if (command)
            write(reg_cmd, request.values[static_cast<std::size_t>(reg_cmd - first)], fault);
        out.assign(frame.begin(), frame.begin() + 6);
        break;
    }
    default:
        return exception(ex_illegal_function);
    }
    append_rtu_crc(out);
    return out;
}

Unit::Bytes Unit::read(const Request &request, Fault fault) {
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
                if (report_due)
                    std::copy(report_due->begin(), report_due->end(), registers.begin() + reg_data);
                report_due.reset();
            }
        }
        put_word(out, registers[static_cast<std::size_t>(reg)]);
    }
    append_rtu_crc(out);
    return out;
}

void Unit::write(int reg, std::uint16_t value, Fault fault) {
    registers[static_cast<std::size_t>(reg)] = value;
    if (reg == reg_addr && value >= device_address_min && value <= device_address_max)
        address = value; // taken up at once: the next request is answered at the new address
    if (reg == reg_cmd) {
        command_running = false;
        report_due.reset();
        if (value != cmd_idle)
            run_command(value, fault);
    }
}

std::array<std::uint16_t, 4> Unit::slot_report(int slot) const {
    if (slot < 0 || slot >= slot_count)
        return {0xFFFF, 0xFFFF, 0, 0};
    if (slot_reports[static_cast<std::size_t>(slot)])
        return *slot_reports[static_cast<std::size_t>(slot)];
    if (!slots[static_cast<std::size_t>(slot)])
        return {0xFFFF, 0xFFFF, 0, 0};
    const auto size = static_cast<std::uint32_t>(slots[static_cast<std::size_t>(slot)]->size());
    return {static_cast<std::uint16_t>(size & 0xFFFF), static_cast<std::uint16_t>(size >> 16), 0, 0};
}

void Unit::run_command(std::uint16_t code, Fault fault) {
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
        const auto report = slot_report(param(0));
        if (fault == Fault::late_report && busy_polls > 0)
            report_due = report;
        else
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
        address = home_address;
        registers[reg_addr] = static_cast<std::uint16_t>(home_address);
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

} // namespace tonalit::sim
