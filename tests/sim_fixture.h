#pragma once
// The layer tests' fixture: a simulated device on a pseudo-terminal and the panel's state with its
// link open to it, through the real libmodbus.

#include "panel_state.h"
#include "sim_device.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <vector>

namespace tonalit::sim {
// Shows a request in an assertion's message as the device's log line.
inline void PrintTo(const Request &request, std::ostream *os) { *os << request.text(); }
} // namespace tonalit::sim

namespace tonalit::test {

// The line does `fault` to `times` requests that match, from the `from`-th match on (repeats match too).
inline sim::LineFaults fault_on(std::function<bool(const sim::Request &)> match, sim::FrameFault fault, int from = 1,
                                int times = 1) {
    sim::LineFaults line;
    int seen = 0;
    line.pick = [=](const sim::Request &request) mutable {
        if (!match(request))
            return sim::FrameFault::none;
        ++seen;
        return seen >= from && seen < from + times ? fault : sim::FrameFault::none;
    };
    return line;
}

inline std::function<bool(const sim::Request &)> is(sim::Request wanted) {
    return [wanted = std::move(wanted)](const sim::Request &request) { return request == wanted; };
}

class SimFixture : public ::testing::Test {
protected:
    explicit SimFixture(sim::Options options = {}) : device(std::move(options)) {}

    void SetUp() override { ASSERT_EQ(state.link.open(device.port(), 115200, device.address()), OpenResult::opened); }

    // The device's log since the last call, emptied.
    std::vector<sim::Request> take_log() {
        auto log = device.log();
        device.clear_log();
        return log;
    }

public:
    static sim::Request write(int reg, std::uint16_t value, int address = 50) { return {address, 0x06, reg, {value}}; }
    static sim::Request read(int reg, std::uint16_t count = 1, int address = 50) {
        return {address, 0x03, reg, {count}};
    }

protected:
    // Short bounds so that a stuck or silent device is found quickly.
    static WaitBounds quick_bounds() { return {std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)}; }

    sim::Device device;
    PanelState state;
};

} // namespace tonalit::test
