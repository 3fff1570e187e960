#include "link.h"

#include "port_name.h"
#include "registers.h"

#include <modbus.h>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace tonalit {

namespace {

// A late answer that starts within this quiet time after a failed request is drained with it.
constexpr int drain_quiet_ms = 200;
// Draining never takes longer than this, even on a line that keeps sending.
constexpr int drain_max_ms = 1000;

// A Modbus exception answer was a whole, timely frame: nothing is left on the line to drain.
bool exception_answer(int error) { return error >= EMBXILFUN && error <= EMBXGPATH; }

}  // namespace

void Link::ContextCloser::operator()(_modbus *ctx) const {
    modbus_close(ctx);
    modbus_free(ctx);
}

bool valid_slave_address(int address) { return address >= slave_address_min && address <= slave_address_max; }

OpenResult Link::open(const std::string &port, int speed, int address) {
    close();
    open_errno_ = 0;
    if (!port_name_acceptable(port) || !valid_slave_address(address))
        return OpenResult::setup_failed;
    modbus_t *ctx = modbus_new_rtu(system_port_name(port).c_str(), speed, 'N', 8, 1);
    if (ctx == nullptr)
        return OpenResult::setup_failed;
    if (modbus_connect(ctx) == -1) {
        open_errno_ = errno;
        modbus_free(ctx);
        return OpenResult::open_failed;
    }
    mb_ctx.reset(ctx);
    modbus_set_slave(ctx, address);
    return OpenResult::opened;
}

void Link::close() { mb_ctx.reset(); }

bool Link::read_register(int reg, std::uint16_t &value) { return read_registers(reg, 1, &value); }

bool Link::read_registers(int reg, int count, std::uint16_t *values) {
    if (!mb_ctx)
        return false;
    // Read into a scratch buffer so that a failed read leaves the caller's values as they were.
    std::uint16_t scratch[MODBUS_MAX_READ_REGISTERS];
    if (count < 1 || count > MODBUS_MAX_READ_REGISTERS)
        return false;
    if (modbus_read_registers(mb_ctx.get(), reg, count, scratch) != count) {
        after_failure();
        return false;
    }
    std::copy(scratch, scratch + count, values);
    return true;
}

void Link::write_register(int reg, std::uint16_t value) {
    if (mb_ctx && modbus_write_register(mb_ctx.get(), reg, value) != 1)
        after_failure();
}

void Link::write_registers(int reg, int count, const std::uint16_t *values) {
    if (mb_ctx && modbus_write_registers(mb_ctx.get(), reg, count, values) != count)
        after_failure();
}

void Link::set_slave(int address) {
    if (mb_ctx)
        modbus_set_slave(mb_ctx.get(), address);
}

int Link::slave() const { return mb_ctx ? modbus_get_slave(mb_ctx.get()) : -1; }

// Discards whatever the device still sends for the failed request: waits until the line has been
// quiet for drain_quiet_ms, then flushes the library's side.
void Link::after_failure() {
    if (exception_answer(errno))
        return;
    const int fd = modbus_get_socket(mb_ctx.get());
    if (fd >= 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_max_ms);
        pollfd pfd{fd, POLLIN, 0};
        unsigned char discard[256];
        while (std::chrono::steady_clock::now() < deadline && poll(&pfd, 1, drain_quiet_ms) > 0) {
            if ((pfd.revents & POLLIN) == 0 || ::read(fd, discard, sizeof discard) <= 0)
                break;
        }
    }
    modbus_flush(mb_ctx.get());
}

}  // namespace tonalit
