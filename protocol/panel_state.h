#pragma once
// The values that live for the whole run of the panel, owned by the one thread that works the line (the window's
// device thread, or the CLI's runner), so that each test starts from fresh ones.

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
    std::int32_t speed_acc = 0; // 16 x the smoothed upload rate in bytes per second; never reset
    HandshakeBounds bounds;
};

// A device operation starts only on an open link. The device thread runs one operation at a time, so no
// operation starts inside another.
inline bool can_start(const PanelState &state) { return state.link.is_open(); }

} // namespace tonalit
