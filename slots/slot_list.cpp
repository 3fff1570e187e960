#include "slot_list.h"

#include "word_order.h"

namespace tonalit {

namespace {

// Switches the status poll off for its lifetime and back on at its end, whatever the state before.
class PollPause {
public:
    explicit PollPause(SlotListView &view) : view_(view) { view_.set_poll_enabled(false); }
    ~PollPause() { view_.set_poll_enabled(true); }
    PollPause(const PollPause &) = delete;
    PollPause &operator=(const PollPause &) = delete;

private:
    SlotListView &view_;
};

void pump_once(const Pump &pump) {
    if (pump)
        pump();
}

} // namespace

RefreshResult refresh(PanelState &state, SlotListView &view, const Pump &pump) {
    if (!can_start(state))
        return {};
    OperationScope scope(state);
    return run_refresh(state, view, pump);
}

RefreshResult run_refresh(PanelState &state, SlotListView &view, const Pump &pump) {
    RefreshResult result;
    if (!state.link.is_open())
        return result;
    result.ran = true;
    PollPause poll_paused(view);
    view.clear_rows();
    for (int slot = 0; slot < slot_count; ++slot) {
        // A disconnect handled in the last pump ends the refresh before its next request.
        if (!state.link.is_open()) {
            result.outcome = WaitOutcome::closed;
            break;
        }
        // A report is the slot's only when both writes were answered; otherwise the window registers may
        // still hold another slot's report.
        const bool slot_written = state.link.write_register(reg_data, static_cast<std::uint16_t>(slot));
        const bool command_written = state.link.write_register(reg_cmd, cmd_slot_info);
        const WaitOutcome waited =
            wait_idle_stoppable(state.link, state.stop_requested, pump, state.bounds.slot_report);
        if (waited == WaitOutcome::closed) {
            result.outcome = waited;
            break;
        }
        if (device_unresponsive(waited)) {
            result.outcome = waited;
            view.show_message(describe(waited, state.link), error_caption);
            break;
        }
        // The report is read also when a stop ended the wait.
        std::string size_text = unread_value_text;
        const bool report_read = state.link.read_registers(reg_data, slot_report_registers, state.slot_info.data());
        if (report_read && slot_written && command_written) {
            result.sizes[slot] = report_size(state.slot_info[0], state.slot_info[1]);
            size_text = report_size_text(state.slot_info[0], state.slot_info[1]);
        }
        view.add_row(std::to_string(slot), size_text);
        pump_once(pump);
    }
    return result;
}

} // namespace tonalit
