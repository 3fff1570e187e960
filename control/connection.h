#pragma once
// Opening and closing the panel's link from the operator's port, speed and address texts.

#include "panel_state.h"

#include <functional>
#include <optional>
#include <string>

namespace tonalit {

// The top bar's three texts, as typed or chosen, and the port's RS-485 mode from the page "Настройки".
struct ConnectRequest {
    std::string port, speed_text, address_text;
    Rs485Settings rs485 = {};
};

enum class ConnectResult {
    connected,
    address_refused, // the address is an integer outside 0..247; nothing was opened
    setup_failed,    // no context: the port name is refused by its text (see port_name_fault), or the
                     // speed is 0, which the library refuses
    open_failed,     // the port could not be opened or configured, or is no serial port
};

struct ConnectOutcome {
    ConnectResult result;
    bool answered = false; // the master-flag read got an answer
    bool master = false;   // the device's master flag read exactly 1
    int speed = 0;         // the speed converted from its text
    int open_errno = 0;    // why the port did not open, on open_failed
    std::string refusal;   // the operator's text, on address_refused
    // What the open did with the RS-485 mode asked for; rs485_notice says it to the operator.
    Rs485State rs485 = Rs485State::off;
    int rs485_errno = 0;
};

// What the operator is told once on a connect that asked for the RS-485 mode and did not get it; empty
// when it was not asked for or was set.
std::string rs485_notice(const ConnectOutcome &outcome);

// Converts the speed and the address (a text that is not an integer throws ConversionError before
// anything is opened), checks the address, opens the link and reads the master flag. opened, when given,
// runs once the port is open, before the first request (the window's counters start there).
ConnectOutcome connect(PanelState &state, const ConnectRequest &request, const std::function<void()> &opened = {});
// The connect's read of the network-master flag at the link's address: true when it reads exactly 1,
// nullopt when the read got no good answer.
std::optional<bool> read_master_flag(Link &link);
// Closes the link; sends nothing to the device.
void disconnect(PanelState &state);

} // namespace tonalit
