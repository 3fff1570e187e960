#pragma once
// The slot list: rebuilt from the device slot by slot, one slot-info command and one report per slot.

#include "handshake.h"
#include "panel_state.h"
#include "registers.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace tonalit {

// What the refresh shows; the main window implements it, a test fakes it.
struct SlotListView {
    virtual ~SlotListView() = default;
    virtual void set_poll_enabled(bool on) = 0; // Timer1, which drives the status poll
    virtual void clear_rows() = 0;
    virtual void add_row(const std::string &caption, const std::string &size_text) = 0;
    virtual void show_message(const std::string &text, const std::string &caption) = 0;
};

struct RefreshResult {
    bool ran = false;
    // The first end of a wait other than idle or stopped, else idle.
    WaitOutcome outcome = WaitOutcome::idle;
    // A stop (the upload dialog's cancel) ended a slot's wait; that slot's report was read and not taken.
    bool stopped = false;
    // The reported size of each slot whose writes were answered, whose wait ended idle and whose report read
    // succeeded (empty_slot_size for an empty slot).
    std::array<std::optional<std::uint32_t>, slot_count> sizes{};
};

// Button6, and the end of a delete and of an upload: rebuilds the list; does nothing without a link.
// A slot whose slot-number write stays unanswered gets the row "..." and ends the refresh as silent.
RefreshResult refresh(PanelState &state, SlotListView &view, const Pump &pump);

} // namespace tonalit
