#pragma once
// The operator's playback and remote-control commands: short fixed sequences of register writes that
// are sent and forgotten. Each does nothing without a link or while a refresh or an upload runs.

#include "panel_state.h"

namespace tonalit {

// Claims control and plays the file of a slot (0..7); a slot outside that range (-1: no selected row) sends nothing.
void play(PanelState &state, int slot);
// Claims control and stops playback.
void stop(PanelState &state);
// Claims control and deletes the file of a slot (0..7). Returns whether the delete was sent, in which case
// the slot list is to be refreshed at once, with no wait in between.
bool delete_slot(PanelState &state, int slot);
// Hands control back to the device.
void release(PanelState &state);

} // namespace tonalit
