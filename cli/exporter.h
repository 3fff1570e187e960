#pragma once
// tonalit-cli export: rounds over the bus at a fixed interval, each device's status read as the window's poll
// reads it and its slots listed on a slower schedule of their own, the values of each finished round published
// for the HTTP side to serve. The rounds run on one thread, the link's owner.

#include "cli_options.h"
#include "device_counters.h"
#include "export_command.h"
#include "http_endpoint.h"
#include "line_verdict.h"
#include "metrics_text.h"
#include "panel_state.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tonalit::cli {

// Raised once, by a signal or a test; the wait between rounds ends at once when it is.
class StopSignal {
public:
    void raise();
    bool raised() const { return raised_.load(); }
    // Waits until the time or the raise; returns raised().
    bool wait_until(std::chrono::steady_clock::time_point until);

private:
    std::atomic<bool> raised_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

class Exporter {
public:
    // The options' port, speed, addresses and RS-485 mode; their command's interval and slot schedule.
    Exporter(const Options &options, MetricsBoard &board, StopSignal &stop);

    // Opens the port and reads the master flag at the first address; false with `why` set (the port's
    // failure in the operator's words) when it did not open, and then port_refused says whether the name
    // itself is wrong.
    bool open(std::string &why, bool &port_refused);
    // One round: every device in turn, then its values published. A closed port is opened again first.
    void round();
    // Rounds every interval until stopped; a round that took longer than the interval is told on `tell`
    // (nullptr: not told) and the next one starts at once.
    void run(std::FILE *tell);

    const ExporterSample &sample() const { return sample_; }

private:
    struct Device {
        int address = 0;
        DeviceSample sample;
        bool slots_due = false;
    };
    void record(const Exchange &exchange);
    void visit(Device &device, bool slots_now);
    // The whole answers (good ones and refusals) the device gave so far.
    std::uint64_t whole_answers(const Device &device) const;

    const Options &options_;
    MetricsBoard &board_;
    StopSignal &stop_;
    PanelState state_;
    std::vector<Device> devices_;
    LineStatistics statistics_;
    LineContext context_;
    ExporterSample sample_;
    std::uint64_t round_number_ = 0;
};

// The landing page at /: what is exported, and a link to /metrics.
std::string landing_page(const Options &options);

} // namespace tonalit::cli
