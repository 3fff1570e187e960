#include "exporter.h"

#include "cli_texts.h"
#include "connection.h"
#include "number_text.h"
#include "open_failure.h"
#include "port_name.h"
#include "slot_list.h"
#include "status_poll.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include <pthread.h>

namespace tonalit::cli {

namespace {

using Clock = std::chrono::steady_clock;

// The refresh's rows and boxes are not wanted: its result carries the sizes.
class UnshownList : public SlotListView {
public:
    void set_poll_enabled(bool) override {}
    void clear_rows() override {}
    void add_row(const std::string &, const std::string &) override {}
    void show_message(const std::string &, const std::string &) override {}
};

std::string seconds_text(std::chrono::duration<double> seconds) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", seconds.count());
    std::string text = buffer;
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

std::string html_escaped(const std::string &text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace

void StopSignal::raise() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        raised_.store(true);
    }
    changed_.notify_all();
}

bool StopSignal::wait_until(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, until, [this] { return raised_.load(); });
    return raised_.load();
}

Exporter::Exporter(const Options &options, MetricsBoard &board, StopSignal &stop)
    : options_(options), board_(board), stop_(stop) {
    for (const int address : options.addresses) {
        Device device;
        device.address = address;
        device.sample.address = address;
        devices_.push_back(device);
    }
    context_.gateway = names_network_line(options.port);
    try {
        context_.speed = context_.gateway ? 0 : parse_int(options.speed_text);
    } catch (const ConversionError &) {
        context_.speed = 0;
    }
    sample_.port = options.port;
    sample_.interval = std::chrono::seconds(options.command.every_s);
    state_.link.set_exchange_observer([this](const Exchange &exchange) { record(exchange); });
    // A stop closes the link before its next request and ends a wait for late bytes at once.
    state_.link.set_request_gate([this] { return !stop_.raised(); });
    board_.publish(metrics_text(sample_));
}

void Exporter::record(const Exchange &exchange) {
    statistics_.record(exchange);
    const auto device =
        std::find_if(devices_.begin(), devices_.end(), [&](const Device &d) { return d.address == exchange.address; });
    if (device != devices_.end())
        count_exchange(device->sample.counters, exchange, std::chrono::system_clock::now());
}

std::uint64_t Exporter::whole_answers(const Device &device) const {
    const auto &outcomes = device.sample.counters.outcomes;
    std::uint64_t whole = 0;
    for (std::size_t i = 0; i < served_outcomes.size(); ++i)
        if (served_outcomes[i] == ExchangeOutcome::answered || served_outcomes[i] == ExchangeOutcome::exception)
            whole += outcomes[i];
    return whole;
}

bool Exporter::open(std::string &why, bool &port_refused) {
    const ConnectRequest request{options_.port, options_.speed_text, std::to_string(devices_.front().address),
                                 options_.rs485};
    const ConnectOutcome connected = connect(state_, request);
    if (connected.result == ConnectResult::connected) {
        if (const std::string notice = rs485_notice(connected); !notice.empty())
            std::fprintf(stderr, "%s\n", notice.c_str());
        return true;
    }
    const OpenFailure failure = connected.result == ConnectResult::setup_failed
                                    ? setup_failure(options_.port, connected.speed)
                                    : open_failure(options_.port, connected.open_errno);
    why = failure.text(" ");
    port_refused = failure.name_refused;
    return false;
}

// The status as the window's poll reads it, after the connect's master-flag read; a device that gave no whole
// answer to that is not asked the rest this round, so a silent device costs one time-out, not four.
void Exporter::visit(Device &device, bool slots_now) {
    DeviceSample &sample = device.sample;
    const std::uint64_t before = whole_answers(device);
    state_.link.set_slave(device.address);
    sample.master = read_master_flag(state_.link);
    StatusValues values;
    if (whole_answers(device) > before)
        values = read_status(state_.link);
    sample.volume = values.volume;
    sample.temperature = values.temperature;
    sample.state = values.state;
    sample.up = whole_answers(device) > before;
    if (slots_now)
        device.slots_due = true;
    if (device.slots_due && sample.up && state_.link.is_open()) {
        UnshownList list;
        const RefreshResult refreshed = refresh(state_, list, [] {});
        if (refreshed.ran) {
            sample.slot_sizes = refreshed.sizes;
            device.slots_due = false;
        }
    }
    if (const AddressStatistics *own = statistics_.find(device.address))
        sample.verdict = condition_name(line_verdict(*own, context_).condition);
}

void Exporter::round() {
    const auto start = Clock::now();
    if (!state_.link.is_open() && !stop_.raised()) {
        std::string why;
        bool refused = false;
        if (open(why, refused)) {
            if (!sample_.port_open && sample_.rounds > 0)
                std::fprintf(stderr, "%s\n", texts::port_back);
        } else if (sample_.port_open || sample_.rounds == 0) {
            std::fprintf(stderr, "%s\n", texts::port_lost(why).c_str());
        }
        sample_.port_open = state_.link.is_open();
    }
    const int slots_every = options_.command.slots_every;
    // The devices' slot lists are spread over the rounds, so that no round carries all of them.
    for (std::size_t i = 0; i < devices_.size(); ++i) {
        Device &device = devices_[i];
        if (stop_.raised())
            return; // a stopped round is not published: its later devices were not asked
        const bool slots_now = slots_every > 0 && (round_number_ + i) % static_cast<std::uint64_t>(slots_every) == 0;
        if (state_.link.is_open()) {
            visit(device, slots_now);
            // A vanished adapter ends the round; the port is opened again at the next one.
            if (state_.link.last_outcome() == ExchangeOutcome::port_gone)
                disconnect(state_);
        } else {
            device.sample.up = false;
            device.sample.master.reset();
            device.sample.volume.reset();
            device.sample.temperature.reset();
            device.sample.state.reset();
            device.slots_due = device.slots_due || slots_now;
        }
    }
    ++round_number_;
    sample_.port_open = state_.link.is_open();
    sample_.devices.clear();
    for (const Device &device : devices_)
        sample_.devices.push_back(device.sample);
    sample_.last_round = Clock::now() - start;
    ++sample_.rounds;
    if (sample_.last_round > sample_.interval)
        ++sample_.overruns;
    board_.publish(metrics_text(sample_));
}

void Exporter::run(std::FILE *tell) {
    while (!stop_.raised()) {
        const auto start = Clock::now();
        const std::uint64_t overruns = sample_.overruns;
        round();
        if (stop_.raised())
            break;
        if (sample_.overruns > overruns) {
            if (tell)
                std::fprintf(tell, "%s\n",
                             texts::round_overrun(seconds_text(sample_.last_round), options_.command.every_s).c_str());
            continue;
        }
        stop_.wait_until(start + std::chrono::seconds(options_.command.every_s));
    }
    disconnect(state_);
}

std::string landing_page(const Options &options) {
    return std::string("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>") + texts::landing_title +
           "</title></head>\n<body><h1>" + texts::landing_title + "</h1>\n<p>" +
           html_escaped(texts::landing_line(options.port, options.addresses.size(), options.command.every_s)) +
           "</p>\n<p><a href=\"/metrics\">/metrics</a></p>\n</body></html>\n";
}

ExportEnd run_export(const Options &options) {
    std::string why;
    const std::optional<ListenAddress> where = parse_listen_address(options.command.listen, why);
    if (!where) { // parse_options has refused it already
        std::fprintf(stderr, "--listen: %s\n", why.c_str());
        return ExportEnd::usage;
    }
    // The stop signals are taken by one thread of their own, so that no other thread (the HTTP library's
    // among them, which inherit the mask) is interrupted by them; the first stops the rounds, a second ends
    // the program at once.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    static StopSignal stop;
    static MetricsBoard board;
    Exporter exporter(options, board, stop);
    bool refused = false;
    if (!exporter.open(why, refused)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return refused ? ExportEnd::usage : ExportEnd::not_opened;
    }
    std::unique_ptr<HttpEndpoint> endpoint;
    try {
        endpoint = std::make_unique<HttpEndpoint>(*where, board, landing_page(options));
    } catch (const std::runtime_error &error) {
        std::fprintf(stderr, "%s\n", texts::listen_failed(options.command.listen, error.what()).c_str());
        return ExportEnd::not_opened;
    }
    std::thread([stops] {
        int signal = 0;
        sigwait(&stops, &signal);
        stop.raise();
        sigwait(&stops, &signal);
        std::_Exit(128 + signal);
    }).detach();

    const std::size_t colon = options.command.listen.rfind(':');
    const std::string url =
        "http://" + options.command.listen.substr(0, colon) + ":" + std::to_string(endpoint->port()) + "/metrics";
    std::fprintf(stderr, "%s\n", texts::export_started(url, options.addresses.size(), options.command.every_s).c_str());
    exporter.run(stderr);
    return ExportEnd::stopped;
}

} // namespace tonalit::cli
