#include "network_settings.h"

#include "control_texts.h"
#include "number_text.h"
#include "registers.h"
#include "settings_texts.h"

#include <cstdint>
#include <string>

namespace tonalit {

namespace {

// The values of reg_masterdev.
constexpr std::uint16_t master_on = 1;
constexpr std::uint16_t master_off = 0;

bool valid_speed_index(int index) { return index >= 0 && index < static_cast<int>(uart_speeds.size()); }

} // namespace

SaveOutcome save(PanelState &state, const std::string &address_text, int speed_index, bool master) {
    SaveOutcome outcome;
    if (!can_start(state))
        return outcome;
    const int address = parse_int(address_text);
    if (!valid_slave_address(address)) {
        outcome.refusal = control_texts::slave_address_refusal(address_text);
        return outcome;
    }
    if (!valid_speed_index(speed_index)) {
        outcome.refusal = settings_texts::no_speed_item;
        return outcome;
    }
    Link &link = state.link;
    link.write_register(reg_addr, static_cast<std::uint16_t>(address));
    // The device answers at its new address from the next request on; the panel does not wait for it.
    link.set_slave(address);
    link.write_register(reg_uartspeed, static_cast<std::uint16_t>(speed_index));
    link.write_register(reg_masterdev, master ? master_on : master_off);
    link.write_register(reg_cmd, cmd_net_save);
    // A link closed under the writes (a disconnect, the window closing) took none of them for this connection.
    outcome.sent = link.is_open();
    return outcome;
}

void reset(PanelState &state) {
    if (!can_start(state))
        return;
    const int address = state.link.slave();
    state.link.set_slave(service_address);
    state.link.write_register(reg_cmd, cmd_net_reset);
    state.link.set_slave(address);
}

} // namespace tonalit
