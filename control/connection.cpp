#include "connection.h"

#include "number_text.h"
#include "registers.h"

namespace tonalit {

ConnectOutcome connect(PanelState &state, const ConnectRequest &request, const std::function<void()> &opened) {
    const int speed = parse_int(request.speed_text);
    // The address is settled before the port opens, so no request ever goes out without a valid one.
    const int address = parse_int(request.address_text);
    ConnectOutcome outcome;
    outcome.result = ConnectResult::address_refused;
    if (!valid_slave_address(address)) {
        outcome.refusal = slave_address_refusal(request.address_text);
        return outcome;
    }

    switch (state.link.open(request.port, speed, address)) {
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
    std::uint16_t flag = 0;
    outcome.answered = state.link.read_register(reg_masterdev, flag);
    outcome.master = outcome.answered && flag == 1;
    return outcome;
}

void disconnect(PanelState &state) { state.link.close(); }

} // namespace tonalit
