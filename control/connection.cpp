#include "connection.h"

#include "control_texts.h"
#include "number_text.h"
#include "registers.h"

#include <cstring>

namespace tonalit {

ConnectOutcome connect(PanelState &state, const ConnectRequest &request, const std::function<void()> &opened) {
    const int speed = parse_int(request.speed_text);
    // The address is settled before the port opens, so no request ever goes out without a valid one.
    const int address = parse_int(request.address_text);
    ConnectOutcome outcome;
    outcome.speed = speed;
    outcome.result = ConnectResult::address_refused;
    if (!valid_slave_address(address)) {
        outcome.refusal = control_texts::slave_address_refusal(request.address_text);
        return outcome;
    }

    state.link.set_rs485(request.rs485);
    const OpenResult open_result = state.link.open(request.port, speed, address);
    outcome.rs485 = state.link.rs485_state();
    outcome.rs485_errno = outcome.rs485 == Rs485State::refused ? state.link.rs485_errno() : 0;
    switch (open_result) {
    case OpenResult::setup_failed:
        outcome.result = ConnectResult::setup_failed;
        return outcome;
    case OpenResult::open_failed:
        outcome.result = ConnectResult::open_failed;
        outcome.open_errno = state.link.open_errno();
        return outcome;
    case OpenResult::opened:
        break;
    }
    if (opened)
        opened();

    outcome.result = ConnectResult::connected;
    const std::optional<bool> master = read_master_flag(state.link);
    outcome.answered = master.has_value();
    outcome.master = master.value_or(false);
    return outcome;
}

std::optional<bool> read_master_flag(Link &link) {
    std::uint16_t flag = 0;
    if (!link.read_register(reg_masterdev, flag))
        return std::nullopt;
    return flag == 1;
}

void disconnect(PanelState &state) { state.link.close(); }

std::string rs485_notice(const ConnectOutcome &outcome) {
    if (outcome.result != ConnectResult::connected)
        return {};
    switch (outcome.rs485) {
    case Rs485State::unsupported:
        return control_texts::rs485_unsupported;
    case Rs485State::refused:
        return control_texts::rs485_refused(std::strerror(outcome.rs485_errno));
    case Rs485State::off:
    case Rs485State::on:
        break;
    }
    return {};
}

} // namespace tonalit
