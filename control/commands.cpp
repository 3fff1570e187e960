#include "commands.h"

#include "registers.h"

#include <cstdint>

namespace tonalit {

namespace {

// The values of reg_remote.
constexpr std::uint16_t remote_claimed = 1;
constexpr std::uint16_t remote_released = 0;

bool valid_slot(int slot) { return slot >= 0 && slot < slot_count; }

// Claims control, puts the slot into the parameter window and writes the command code. The claim's result is
// not looked at; the code goes out only when the slot arrived (send_command).
CommandResult send_slot_command(Link &link, int slot, std::uint16_t command) {
    link.write_register(reg_remote, remote_claimed);
    CommandResult result;
    result.started = true;
    result.outcome =
        send_command(link, link.write_register(reg_data, static_cast<std::uint16_t>(slot)), command).outcome;
    return result;
}

} // namespace

CommandResult play(PanelState &state, int slot) {
    if (!can_start(state) || !valid_slot(slot))
        return {};
    return send_slot_command(state.link, slot, cmd_play);
}

void stop(PanelState &state) {
    if (!can_start(state))
        return;
    state.link.write_register(reg_remote, remote_claimed);
    state.link.write_register(reg_cmd, cmd_stop);
}

CommandResult delete_slot(PanelState &state, int slot) {
    if (!can_start(state) || !valid_slot(slot))
        return {};
    return send_slot_command(state.link, slot, cmd_delete);
}

void release(PanelState &state) {
    if (can_start(state))
        state.link.write_register(reg_remote, remote_released);
}

} // namespace tonalit
