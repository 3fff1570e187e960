#pragma once
// The values that live for the whole run of the panel, owned by the main window so that each test
// starts from fresh ones.

#include "handshake.h"
#include "link.h"
#include "registers.h"

#include <array>
#include <cstdint>

namespace tonalit {

struct PanelState {
    Link link;                                                    // owns mb_ctx, null while not connected
    bool stop_requested = false;                                  // raised only by the upload dialog's cancel
    std::array<std::uint16_t, slot_report_registers> slot_info{}; // the last slot report read
    std::int32_t speed_acc = 0;     // 16 x the smoothed upload rate in bytes per second; never reset
    bool operation_running = false; // a refresh or an upload holds the line; other operations stand aside
    HandshakeBounds bounds;
};

// Marks a refresh or an upload as running for its lifetime. An operation that finds one already
// running does nothing (see can_start).
class OperationScope {
public:
    explicit OperationScope(PanelState &state) : state_(state), outer_(state.operation_running) {
        state_.operation_running = true;
    }
    ~OperationScope() { state_.operation_running = outer_; }
    OperationScope(const OperationScope &) = delete;
    OperationScope &operator=(const OperationScope &) = delete;

private:
    PanelState &state_;
    bool outer_;
};

// A device operation starts only on an open link and when no refresh or upload is running.
inline bool can_start(const PanelState &state) { return state.link.is_open() && !state.operation_running; }

} // namespace tonalit
