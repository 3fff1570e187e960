#include "device_runner.h"

#include "cli_texts.h"
#include "commands.h"
#include "connection.h"
#include "control_texts.h"
#include "handshake.h"
#include "modbus_exception.h"
#include "network_settings.h"
#include "number_text.h"
#include "open_failure.h"
#include "registers.h"
#include "slot_delete.h"
#include "slot_list.h"
#include "status_poll.h"
#include "word_order.h"

#include <optional>
#include <vector>

namespace tonalit::cli {

// The slot list's rows and boxes, kept for the report.
class DeviceRunner::CollectedRows : public SlotListView {
public:
    void set_poll_enabled(bool) override {}
    void clear_rows() override { rows.clear(); }
    void add_row(const std::string &caption, const std::string &size_text) override {
        rows.emplace_back(caption, size_text);
    }
    void show_message(const std::string &text, const std::string &) override { messages.push_back(text); }

    std::vector<std::pair<std::string, std::string>> rows;
    std::vector<std::string> messages;
};

namespace {

// The upload's boxes and its last Label3 text (the summary) kept for the report; the progress goes on to
// the bar when there is one.
class CollectedUpload : public UploadView {
public:
    explicit CollectedUpload(UploadView *progress) : progress_(progress) {}
    void set_caption(const std::string &caption) override {
        if (progress_)
            progress_->set_caption(caption);
    }
    void set_progress_max(int bytes) override {
        if (progress_)
            progress_->set_progress_max(bytes);
    }
    void set_progress(int bytes) override {
        if (progress_)
            progress_->set_progress(bytes);
    }
    void set_rate_text(const std::string &text) override {
        rate_text = text;
        if (progress_)
            progress_->set_rate_text(text);
    }
    void show_message(const std::string &text, const std::string &) override { messages.push_back(text); }
    // A script is not asked: the offer to send an incomplete file again is reported and declined.
    bool ask_yes_no(const std::string &text, const std::string &) override {
        messages.push_back(text);
        return false;
    }

    std::string rate_text;
    std::vector<std::string> messages;

private:
    UploadView *progress_;
};

std::string joined(const std::vector<std::string> &texts) {
    std::string out;
    for (const std::string &text : texts)
        out += (out.empty() ? "" : " ") + text;
    return out;
}

std::optional<std::int64_t> widened(const std::optional<std::uint16_t> &value) {
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

} // namespace

DeviceRunner::DeviceRunner(const Options &options, UploadView *progress, std::function<bool()> cancelled,
                           LineRecord &record)
    : options_(options), record_(record), progress_(progress), cancelled_(std::move(cancelled)) {
    record_.observe(state_.link);
    // The only input an operation takes in while it runs is the cancel, as the upload dialog's.
    pump_ = [this] {
        if (cancelled_ && cancelled_())
            state_.stop_requested = true;
    };
    // A read of the slot list that only looks is ended by the cancel before its next request.
    state_.link.set_request_gate([this] { return !(gate_closes_on_cancel_ && cancelled_ && cancelled_()); });
}

bool DeviceRunner::answered_since(std::uint64_t before) const { return state_.link.failed_requests() == before; }

// A device that refused a request of this run is not silent: what it answered is said instead.
std::string DeviceRunner::not_answering() const {
    if (state_.link.last_outcome() == ExchangeOutcome::port_gone)
        return texts::port_gone(options_.port);
    if (state_.link.exception_answers() == exceptions_before_)
        return describe(WaitOutcome::silent);
    return refusal_text(state_.link.last_exception_code());
}

std::string DeviceReport::line() const {
    std::string out = std::to_string(address) + ": " + text;
    if (!message.empty())
        out += (text.empty() ? "" : ". ") + message;
    if (!hint.empty())
        out += "\n" + hint;
    return out;
}

std::string DeviceReport::json() const {
    JsonObject object;
    object.add("address", address).add("command", command).add("ok", ok);
    if (message.empty())
        object.add_null("message");
    else
        object.add("message", message);
    if (!hint.empty())
        object.add("hint", hint);
    return object.add_members(details).text();
}

DeviceReport DeviceRunner::run(int address) {
    DeviceReport report;
    report.address = address;
    report.command = options_.command.name;

    const ConnectRequest request{options_.port, options_.speed_text, std::to_string(address), options_.rs485};
    record_.statistics().clear(); // the statistics run from the connect
    exceptions_before_ = state_.link.exception_answers();
    const ConnectOutcome connected = connect(state_, request);
    if (!rs485_noticed_) {
        report.notice = rs485_notice(connected);
        rs485_noticed_ = !report.notice.empty();
    }
    if (connected.result == ConnectResult::address_refused) {
        report.message = connected.refusal;
        return report;
    }
    if (connected.result != ConnectResult::connected) {
        const OpenFailure failure = open_failure(options_.port, connected.open_errno);
        report.port_failed = true;
        report.port_refused = failure.name_refused;
        report.text = failure.text();
        return report;
    }

    // The reset goes to the service address: a device that does not answer at its own address (the reason
    // for a reset, often) is still reset.
    if (!connected.answered && options_.command.kind != CommandKind::reset) {
        report.message = not_answering();
        add_refusal(report);
        disconnect(state_);
        add_line_report(report);
        return report;
    }

    switch (options_.command.kind) {
    case CommandKind::status:
        status(report, connected);
        break;
    case CommandKind::list:
        list(report);
        break;
    case CommandKind::upload:
        upload(report);
        break;
    case CommandKind::play:
        play(report);
        break;
    case CommandKind::stop:
        stop(report);
        break;
    case CommandKind::delete_slot:
        delete_slot(report);
        break;
    case CommandKind::release:
        release(report);
        break;
    case CommandKind::set:
        set(report, connected);
        break;
    case CommandKind::reset:
        reset(report);
        break;
    case CommandKind::scan:           // not a command of one device: see line_scan.h
    case CommandKind::export_metrics: // nor is this: see exporter.h
        break;
    }
    add_refusal(report);
    disconnect(state_);
    add_line_report(report);
    return report;
}

// The JSON keeps the code of the latest exception answer of the run, and names it.
void DeviceRunner::add_refusal(DeviceReport &report) const {
    if (state_.link.exception_answers() == exceptions_before_)
        return;
    const int code = state_.link.last_exception_code();
    report.details.add("exception", code).add("exception_name", exception_name(code));
}

void DeviceRunner::add_line_report(DeviceReport &report) {
    const LineStatistics &statistics = record_.statistics();
    // After a device that did not answer, or did not finish a command, the line's pattern says what to check.
    if (report.message.find(describe(WaitOutcome::silent)) != std::string::npos ||
        report.message.find(describe(WaitOutcome::stuck)) != std::string::npos) {
        if (const AddressStatistics *own = statistics.find(report.address)) {
            const LineVerdict verdict = line_verdict(*own, record_.context());
            if (verdict.condition != LineCondition::clean && verdict.condition != LineCondition::no_exchange)
                report.hint = verdict.text;
        }
    }
    if (!options_.stats)
        return;
    std::vector<JsonObject> objects;
    for (const AddressStatistics &s : statistics.addresses()) {
        report.statistics += (report.statistics.empty() ? "" : "\n") + statistics_text(s, record_.context());
        objects.push_back(statistics_json(s, record_.context()));
    }
    report.details.add("stats", objects);
}

void DeviceRunner::status(DeviceReport &report, const ConnectOutcome &connected) {
    const StatusValues values = read_status(state_.link);
    const StatusTexts texts = status_texts(values);
    report.ok = values.volume && values.temperature && values.state;
    report.text = texts.volume + ", " + texts.temperature + ", " + texts.state + texts::master_part(connected.master);
    if (!report.ok)
        report.message = not_answering();
    report.details.add("volume", widened(values.volume))
        .add("temperature", widened(values.temperature))
        .add("state", widened(values.state))
        .add("master", connected.master);
}

bool DeviceRunner::refresh_into(DeviceReport &report) {
    CollectedRows rows;
    gate_closes_on_cancel_ = true;
    const RefreshResult refreshed = refresh(state_, rows, pump_);
    gate_closes_on_cancel_ = false;
    return report_rows(report, rows, refreshed);
}

bool DeviceRunner::report_rows(DeviceReport &report, CollectedRows &rows, const RefreshResult &refreshed) {
    // A cancel that closed the link ended the list; the slots it did not reach are unread.
    const bool interrupted = refreshed.stopped || (cancelled_ && cancelled_());
    while (interrupted && rows.rows.size() < static_cast<std::size_t>(slot_count))
        rows.add_row(std::to_string(rows.rows.size()), control_texts::unread_value_text);
    bool complete = refreshed.ran && !device_unresponsive(refreshed.outcome);
    std::vector<JsonObject> slots;
    std::string text;
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
        const auto &size = refreshed.sizes[i];
        JsonObject slot;
        slot.add("slot", static_cast<int>(i));
        if (!size) {
            complete = false;
            slot.add_null("size").add_null("empty");
        } else if (*size == empty_slot_size) {
            slot.add_null("size").add("empty", true);
        } else {
            slot.add("size", std::int64_t{*size}).add("empty", false);
        }
        slots.push_back(slot);
        text += (text.empty() ? "" : ", ") + rows.rows[i].first + ": " + rows.rows[i].second;
    }
    complete = complete && rows.rows.size() == static_cast<std::size_t>(slot_count);
    if (!complete && rows.messages.empty())
        rows.messages.push_back(interrupted ? texts::list_interrupted : not_answering());
    report.text += text;
    report.message = joined(rows.messages);
    report.details.add("slots", slots);
    return complete;
}

void DeviceRunner::list(DeviceReport &report) { report.ok = refresh_into(report); }

void DeviceRunner::upload(DeviceReport &report) {
    const Command &command = options_.command;
    CollectedUpload view(progress_);
    CollectedRows rows;
    const UploadResult result = tonalit::upload(state_, command.file, command.slot, view, rows, pump_);
    // The upload tells a cancel and a size it could not check itself; this covers only what it left untold.
    if (view.messages.empty() && result.end == UploadEnd::finished && result.verification == Verification::not_checked)
        view.messages.push_back(texts::slot_size_unread);
    report.ok = result.end == UploadEnd::finished && !result.cancelled && !result.read_error &&
                result.verification == Verification::matched;
    // The window's Label3 summary: whole seconds and the rate.
    report.text =
        texts::upload_line(command.slot, grouped_number(result.bytes_sent), grouped_number(result.file_size)) +
        view.rate_text;
    report.message = joined(view.messages);
    report.details.add("slot", command.slot)
        .add("file_size", result.file_size)
        .add("bytes_sent", std::int64_t{result.bytes_sent})
        .add("verified", result.verification == Verification::matched)
        .add("summary", view.rate_text);
}

namespace {

// The report of a sequence of writes whose only result is whether each was answered; failure is the text
// for one that was not.
void writes_report(DeviceReport &report, bool answered, const std::string &what, const std::string &failure) {
    report.ok = answered;
    report.text = what + (answered ? std::string(": ") + texts::accepted : std::string());
    if (!answered)
        report.message = failure;
}

} // namespace

void DeviceRunner::play(DeviceReport &report) {
    const auto before = state_.link.failed_requests();
    tonalit::play(state_, options_.command.slot);
    report.details.add("slot", options_.command.slot);
    writes_report(report, answered_since(before), texts::play(options_.command.slot), not_answering());
}

void DeviceRunner::stop(DeviceReport &report) {
    const auto before = state_.link.failed_requests();
    tonalit::stop(state_);
    writes_report(report, answered_since(before), texts::stop, not_answering());
}

void DeviceRunner::release(DeviceReport &report) {
    const auto before = state_.link.failed_requests();
    tonalit::release(state_);
    writes_report(report, answered_since(before), texts::release, not_answering());
}

void DeviceRunner::delete_slot(DeviceReport &report) {
    const int slot = options_.command.slot;
    const auto before = state_.link.failed_requests();
    // The window's delete and its refresh; the cancel closes the link during the refresh only, as in a list.
    CollectedRows rows;
    bool deleted = false;
    const DeleteResult result = delete_and_refresh(state_, slot, rows, pump_, [&](const CommandResult &sent) {
        deleted = answered_since(before);
        gate_closes_on_cancel_ = sent.sent();
    });
    gate_closes_on_cancel_ = false;
    report.details.add("slot", slot);
    if (!result.refreshed) {
        writes_report(report, false, texts::delete_slot(slot), not_answering());
        return;
    }
    report.text = texts::delete_slot(slot) + (deleted ? std::string(": ") + texts::accepted : ".") + " ";
    const bool listed = report_rows(report, rows, *result.refreshed);
    report.ok = deleted && listed;
    if (!report.ok && report.message.empty())
        report.message = not_answering();
}

void DeviceRunner::set(DeviceReport &report, const ConnectOutcome &connected) {
    const Command &command = options_.command;
    // As the settings page after a connect: the address, the line's speed and the master flag read.
    const std::string address_text = command.new_address.value_or(std::to_string(report.address));
    const int speed_index = command.new_speed_index.value_or(-1);
    const bool master = command.master.value_or(connected.master);
    const auto before = state_.link.failed_requests();
    const SaveOutcome saved = save(state_, address_text, speed_index, master);
    report.details.add("new_address", parse_int(address_text))
        .add("new_speed", speed_index >= 0 ? uart_speeds[static_cast<std::size_t>(speed_index)] : 0)
        .add("master", master);
    if (!saved.sent) {
        report.message = saved.refusal;
        return;
    }
    writes_report(report, answered_since(before),
                  texts::save(address_text, uart_speeds[static_cast<std::size_t>(speed_index)], master),
                  not_answering());
}

void DeviceRunner::reset(DeviceReport &report) {
    const auto before = state_.link.failed_requests();
    tonalit::reset(state_);
    writes_report(report, answered_since(before), texts::reset, not_answering());
}

} // namespace tonalit::cli
