#include "metrics_text.h"

#include <charconv>
#include <cmath>

namespace tonalit::cli {

namespace {

// The shortest text that reads back as the same double; whole numbers without a fraction.
std::string number_text(double value) {
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value))
        return "NaN";
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, end.ptr);
}

std::string number_text(std::uint64_t value) { return std::to_string(value); }

double unix_seconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

// One metric family after another: its HELP and TYPE once, then its samples.
class Exposition {
public:
    explicit Exposition(const std::string &port) : port_label_("port=\"" + escaped_label_value(port) + "\"") {}

    void family(const char *name, const char *type, const char *help) {
        name_ = name;
        text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    }
    // A sample of the current family, or of name_suffix appended to it (_bucket, _sum, _count); `labels`
    // come after port and address.
    template <typename Number>
    void sample(std::optional<int> address, Number value, const std::string &labels = {},
                const char *name_suffix = "") {
        text_ += name_ + name_suffix + "{" + port_label_;
        if (address)
            text_ += ",address=\"" + std::to_string(*address) + "\"";
        if (!labels.empty())
            text_ += "," + labels;
        text_ += "} " + number_text(value) + "\n";
    }
    std::string take() { return std::move(text_); }

private:
    std::string port_label_;
    std::string name_;
    std::string text_;
};

std::string label(const char *name, const std::string &value) {
    return std::string(name) + "=\"" + escaped_label_value(value) + "\"";
}

void device_values(Exposition &out, const std::vector<DeviceSample> &devices) {
    out.family("tonalit_up", "gauge", "Whether the device answered in the last round over the bus (1) or not (0).");
    for (const DeviceSample &d : devices)
        out.sample(d.address, std::uint64_t{d.up});
    using Value = std::optional<std::uint16_t> DeviceSample::*;
    struct Register {
        const char *name, *help;
        Value value;
    };
    static const Register registers[] = {
        {"tonalit_volume", "The device's volume register as read in the last round.", &DeviceSample::volume},
        {"tonalit_temperature", "The device's temperature register as read in the last round, as the panel shows it.",
         &DeviceSample::temperature},
        {"tonalit_state_code", "The device's state code as read in the last round.", &DeviceSample::state},
    };
    for (const Register &r : registers) {
        out.family(r.name, "gauge", r.help);
        for (const DeviceSample &d : devices)
            if (d.*r.value)
                out.sample(d.address, std::uint64_t{*(d.*r.value)});
    }
    out.family("tonalit_network_master", "gauge", "The device's network-master flag as read in the last round.");
    for (const DeviceSample &d : devices)
        if (d.master)
            out.sample(d.address, std::uint64_t{*d.master});
    out.family("tonalit_slot_used", "gauge", "Whether the sound slot holds a file, from the last read of the slots.");
    for (const DeviceSample &d : devices)
        for (std::size_t slot = 0; slot < d.slot_sizes.size(); ++slot)
            if (d.slot_sizes[slot])
                out.sample(d.address, std::uint64_t{*d.slot_sizes[slot] != empty_slot_size},
                           label("slot", std::to_string(slot)));
    out.family("tonalit_slot_size_bytes", "gauge",
               "The size of the file in the sound slot (0 when empty), from the last read of the slots.");
    for (const DeviceSample &d : devices)
        for (std::size_t slot = 0; slot < d.slot_sizes.size(); ++slot)
            if (const auto &size = d.slot_sizes[slot])
                out.sample(d.address, std::uint64_t{*size == empty_slot_size ? 0 : *size},
                           label("slot", std::to_string(slot)));
    out.family("tonalit_last_answer_timestamp_seconds", "gauge",
               "When the device last gave a good answer, in seconds since the Unix epoch.");
    for (const DeviceSample &d : devices)
        if (d.counters.last_answer)
            out.sample(d.address, unix_seconds(*d.counters.last_answer));
}

void line_counters(Exposition &out, const std::vector<DeviceSample> &devices) {
    out.family("tonalit_exchanges_total", "counter",
               "Requests sent to the device (repeats included) by how they ended.");
    for (const DeviceSample &d : devices)
        for (std::size_t i = 0; i < served_outcomes.size(); ++i)
            out.sample(d.address, d.counters.outcomes[i], label("outcome", outcome_name(served_outcomes[i])));
    using Count = std::uint64_t DeviceCounters::*;
    struct Counter {
        const char *name, *help;
        Count count;
    };
    static const Counter counters[] = {
        {"tonalit_repeats_total", "Writes sent again because their answer did not come.", &DeviceCounters::repeats},
        {"tonalit_noise_bytes_total", "Bytes of line noise dropped around the device's exchanges.",
         &DeviceCounters::noise_bytes},
        {"tonalit_echo_bytes_total", "Bytes of the adapter's echo of requests stripped.", &DeviceCounters::echo_bytes},
    };
    for (const Counter &c : counters) {
        out.family(c.name, "counter", c.help);
        for (const DeviceSample &d : devices)
            out.sample(d.address, d.counters.*c.count);
    }
    out.family("tonalit_answer_time_seconds", "histogram",
               "From the request's end on the line to the answer's last byte, of answers only.");
    for (const DeviceSample &d : devices) {
        const AnswerTimes &times = d.counters.answer_times;
        std::uint64_t below = 0;
        for (std::size_t i = 0; i < answer_time_bounds.size(); ++i) {
            below += times.buckets[i];
            out.sample(d.address, below, label("le", number_text(answer_time_bounds[i])), "_bucket");
        }
        out.sample(d.address, times.count, label("le", "+Inf"), "_bucket");
        out.sample(d.address, times.sum_seconds, {}, "_sum");
        out.sample(d.address, times.count, {}, "_count");
    }
    out.family("tonalit_line_verdict_info", "gauge", "What the pattern of the device's exchanges says, by its name.");
    for (const DeviceSample &d : devices)
        out.sample(d.address, std::uint64_t{1}, label("verdict", d.verdict));
}

void exporter_values(Exposition &out, const ExporterSample &s) {
    out.family("tonalit_exporter_port_open", "gauge", "Whether the exporter holds the bus's port open.");
    out.sample(std::nullopt, std::uint64_t{s.port_open});
    out.family("tonalit_exporter_rounds_total", "counter", "Rounds over the bus finished.");
    out.sample(std::nullopt, s.rounds);
    out.family("tonalit_exporter_rounds_overrun_total", "counter",
               "Rounds over the bus that took longer than the interval.");
    out.sample(std::nullopt, s.overruns);
    out.family("tonalit_exporter_last_round_duration_seconds", "gauge", "How long the last round over the bus took.");
    out.sample(std::nullopt, s.last_round.count());
    out.family("tonalit_exporter_round_interval_seconds", "gauge", "The interval at which rounds over the bus start.");
    out.sample(std::nullopt, s.interval.count());
}

} // namespace

std::string escaped_label_value(const std::string &value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string metrics_text(const ExporterSample &sample) {
    Exposition out(sample.port);
    if (!sample.devices.empty()) {
        device_values(out, sample.devices);
        line_counters(out, sample.devices);
    }
    exporter_values(out, sample);
    return out.take();
}

} // namespace tonalit::cli
