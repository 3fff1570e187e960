#pragma once
// The device's own network settings: the save of address, line-speed index and master flag, and the
// reset through the service address. Both are sent and forgotten, and do nothing without a link. The
// address the device answers at lives with the link: the connect sets it, the save changes it, the reset
// goes back to it.

#include "panel_state.h"

#include <string>

namespace tonalit {

struct SaveOutcome {
    bool sent = false;   // every write went out on the link the save started on, which now uses the new address
    std::string refusal; // the operator's text when the save was refused before anything was sent
};

// Writes the new address at the device's current address, switches the link to the new address, and
// sends the speed index, the master flag and the save command there. A non-integer address text throws
// ConversionError; an address outside 0..247 or no speed item (index < 0) is refused. In both cases
// nothing is sent. When sent, the window copies address_text into net_addr.
SaveOutcome save(PanelState &state, const std::string &address_text, int speed_index, bool master);

// Sends the reset command to the service address, then switches the link back to the address it used.
void reset(PanelState &state);

} // namespace tonalit
