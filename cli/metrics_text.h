#pragma once
// The values of the exporter's last finished round over the bus, and their text in the Prometheus exposition
// format 0.0.4 that /metrics serves.

#include "device_counters.h"
#include "registers.h"
#include "word_order.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tonalit::cli {

inline constexpr const char *metrics_content_type = "text/plain; version=0.0.4; charset=utf-8";

struct DeviceSample {
    int address = 0;
    bool up = false; // a whole answer (a good one or a refusal) came from it in the last round
    // Each value as read in the last round; nullopt when its read failed, and the series is then left out.
    std::optional<std::uint16_t> volume, temperature, state;
    std::optional<bool> master;
    // From the last refresh of its slot list; empty_slot_size for an empty slot, nullopt for one not read.
    std::array<std::optional<std::uint32_t>, slot_count> slot_sizes{};
    DeviceCounters counters; // since the exporter started
    std::string verdict;     // the line's verdict on it, by its name ("clean", "silent", ...)
};

struct ExporterSample {
    std::string port;
    std::vector<DeviceSample> devices; // empty until the first round has ended
    bool port_open = false;
    std::uint64_t rounds = 0;   // finished rounds
    std::uint64_t overruns = 0; // rounds that took longer than the interval
    std::chrono::duration<double> last_round{0};
    std::chrono::duration<double> interval{0};
};

std::string metrics_text(const ExporterSample &sample);

// A label value as the exposition format writes it between double quotes.
std::string escaped_label_value(const std::string &value);

} // namespace tonalit::cli
