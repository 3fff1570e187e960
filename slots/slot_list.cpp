#include "slot_list.h"

#include "control_texts.h"
#include "modbus_exception.h"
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

} // namespace

RefreshResult refresh(PanelState &state, SlotListView &view, const Pump &pump) {
    RefreshResult result;
    if (!can_start(state))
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
        // The command goes out only when the slot arrived; else the window registers may still hold another
        // slot's report.
        const CommandSent sent = send_command(
            state.link, state.link.write_register(reg_data, static_cast<std::uint16_t>(slot)), cmd_slot_info);
        if (sent.outcome == WaitOutcome::closed) {
            result.outcome = sent.outcome;
            break;
        }
        if (device_unresponsive(sent.outcome)) {
            result.outcome = sent.outcome;
            view.add_row(std::to_string(slot), control_texts::unread_value_text);
            view.show_message(describe(sent.outcome, state.link), control_texts::error_caption);
            break;
        }
        const WaitOutcome waited =
            wait_idle_stoppable(state.link, state.stop_requested, pump, state.bounds.slot_report);
        if (waited == WaitOutcome::closed) {
            result.outcome = waited;
            break;
        }
        if (device_unresponsive(waited)) {
            result.outcome = waited;
            view.show_message(describe(waited, state.link), control_texts::error_caption);
            break;
        }
        // The report is read also when a stop ended the wait, but it is the slot's only when the command was
        // answered and done: a device may put the report in place only at the command's end.
        result.stopped = result.stopped || waited == WaitOutcome::stopped;
        std::string size_text = control_texts::unread_value_text;
        const bool report_read = state.link.read_registers(reg_data, slot_report_registers, state.slot_info.data());
        if (report_read && sent.code_answered && waited == WaitOutcome::idle) {
            result.sizes[slot] = report_size(state.slot_info[0], state.slot_info[1]);
            size_text = control_texts::report_size_text(state.slot_info[0], state.slot_info[1]);
        }
        view.add_row(std::to_string(slot), size_text);
        pump_once(pump);
    }
    return result;
}

} // namespace tonalit
