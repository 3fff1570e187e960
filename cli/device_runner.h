#pragma once
// Runs the command of the command line on one device after another, each time as the window does it:
// connect at the device's address, the operation, disconnect.

#include "cli_options.h"
#include "connection.h"
#include "json_object.h"
#include "line_record.h"
#include "panel_state.h"
#include "slot_list.h"
#include "upload.h"

#include <functional>
#include <string>

namespace tonalit::cli {

struct DeviceReport {
    int address = 0;
    std::string command;
    bool ok = false;           // the device did all of it
    bool port_failed = false;  // the port did not open: nothing was sent, and no later device can be reached
    bool port_refused = false; // on port_failed: the name itself is wrong (see OpenFailure::name_refused)
    std::string text;          // what was done or read; on port_failed the port's failure with its reason
    std::string message;       // what went wrong, in the operator's words; empty when nothing did
    std::string hint;          // after "Устройство не отвечает.": what the line's pattern says to check
    std::string statistics;    // --stats: the line's statistics since the connect, as text
    std::string notice;        // said once a run on standard error: the port has no RS-485 mode
    JsonObject details;        // the command's own values for scripts

    // "<address>: <text>. <message>", the hint on a line of its own
    std::string line() const;
    // {"address":..,"command":..,"ok":..,"message":..[,"hint":..],<details>}
    std::string json() const;
};

class DeviceRunner {
public:
    // progress shows an upload as it runs (nullptr: not shown); cancelled is asked at each point where the
    // window would take in its cancel.
    // record counts the exchanges (and writes them with --log); it must outlive the runner.
    DeviceRunner(const Options &options, UploadView *progress, std::function<bool()> cancelled, LineRecord &record);

    DeviceReport run(int address);

private:
    void status(DeviceReport &report, const ConnectOutcome &connected);
    void list(DeviceReport &report);
    void upload(DeviceReport &report);
    void play(DeviceReport &report);
    void stop(DeviceReport &report);
    void delete_slot(DeviceReport &report);
    void release(DeviceReport &report);
    void set(DeviceReport &report, const ConnectOutcome &connected);
    void reset(DeviceReport &report);
    // The slot list rebuilt, into the report's text and "slots"; false unless every slot's size was read.
    bool refresh_into(DeviceReport &report);
    // The rows of a refresh that ran, into the report as refresh_into does.
    class CollectedRows;
    bool report_rows(DeviceReport &report, CollectedRows &rows, const RefreshResult &refreshed);
    // Whether every request since `before` was answered.
    bool answered_since(std::uint64_t before) const;
    // "Устройство не отвечает.", or the exception of a request the device refused during this run, named.
    std::string not_answering() const;
    // The latest exception answer of this run into the JSON: its code and its name.
    void add_refusal(DeviceReport &report) const;

    // The hint and --stats from the statistics since the connect.
    void add_line_report(DeviceReport &report);

    const Options &options_;
    LineRecord &record_;
    UploadView *progress_;
    std::function<bool()> cancelled_;
    Pump pump_;
    PanelState state_;
    bool rs485_noticed_ = false;
    bool gate_closes_on_cancel_ = false;  // while a slot list is read: a cancel closes the link before the next request
    std::uint64_t exceptions_before_ = 0; // the link's exception answers when this run began
};

} // namespace tonalit::cli
