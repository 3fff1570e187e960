#pragma once
// The operator's playback and remote-control commands: short fixed sequences of register writes that
// are sent and forgotten. Each does nothing without a link.

#include "handshake.h"
#include "panel_state.h"

namespace tonalit {

// How a command ended.
struct CommandResult {
    bool started = false; // a link and, where one is needed, a valid slot: the writes went out
    // idle: the command code was sent; silent: the slot did not reach the device, so the code was not sent
    // (device_unresponsive, told as describe() says); closed: the link was closed under the writes.
    WaitOutcome outcome = WaitOutcome::idle;
    bool sent() const { return started && outcome == WaitOutcome::idle; }
};

// Claims control and plays the file of a slot (0..7); a slot outside that range (-1: no selected row) sends nothing.
CommandResult play(PanelState &state, int slot);
// Claims control and stops playback.
void stop(PanelState &state);
// Claims control and deletes the file of a slot (0..7). When the delete was sent, the slot list is to be
// refreshed at once, with no wait in between.
CommandResult delete_slot(PanelState &state, int slot);
// Hands control back to the device.
void release(PanelState &state);

} // namespace tonalit
