// scan: times the device search on the paced simulated line: the quick pass over the five speeds of the speed
// list, the full pass over the addresses 1..247 with devices that answer after 0, 80 and 300 ms at 115200 and
// at 9600 bit/s, the plain search (the five speeds) over three devices at 9600 against the same search with
// each line speed once, and the search on lines under junk and noise: a device set to 38400 that answers
// every request at 115200 with 4 to 12 random bytes, two devices at one address whose collisions garble
// every byte, and turnaround noise around every answer. Each run checks what was listed and compares the
// search with its minimum: every absent address's allowance, each quick read's 0.5 s, plus the exchanges of
// the finds and their answered confirmations, as the link reports them. The exit status is non-zero when a run
// listed the wrong rows or went over its bound or its ratio.
//   scan [--rounds N] [--only TEXT]   each case N times (default 1); only the cases whose name holds TEXT

#include "bench_options.h"
#include "device_search.h"
#include "recording_views.h"
#include "registers.h"
#include "search_line.h"
#include "sim_device.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Profile { clean, junk, junk_collisions, noise };

struct Case {
    const char *name;
    int speed;                  // the line's speed: the devices listen and are paced at it
    std::vector<int> bus;       // the devices on the line
    std::vector<int> latencies; // each one's working time before it answers, ms
    std::vector<int> speeds;    // the quick pass's speeds; empty: straight to the full pass at the line's speed
    double ratio_max;           // of the minimum (0: not checked: the quick pass waits its time-out anyway)
    double bound_s;             // the time the issue allows
    std::string expected;       // the rows, as rows() writes them
    Profile profile = Profile::clean;
    int yardstick = -1; // the case whose time this one is measured against, instead of the minimum
};

std::string rows(const std::vector<tonalit::FoundDevice> &devices) {
    std::vector<std::string> items;
    for (const tonalit::FoundDevice &device : devices) {
        std::string text = std::to_string(device.address) + "@" + std::to_string(device.speed);
        if (device.kind != tonalit::FoundKind::device)
            text += std::string("(") + tonalit::found_kind_name(device.kind) + ")";
        items.push_back(text);
    }
    std::sort(items.begin(), items.end());
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : ",") + item;
    return text.empty() ? "none" : text;
}

std::string devices_text(const Case &c) {
    std::string text;
    for (std::size_t i = 0; i < c.bus.size(); ++i)
        text += (text.empty() ? "" : ",") + std::to_string(c.bus[i]) + "@" + std::to_string(c.latencies[i]);
    return text;
}

const char *profile_text(Profile profile) {
    switch (profile) {
    case Profile::junk:
        return "junk at 115200";
    case Profile::junk_collisions:
        return "collisions junk";
    case Profile::noise:
        return "noise around answers";
    case Profile::clean:
        break;
    }
    return "clean";
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 1;
    std::string only;
    tonalit::bench::BenchOptions options("scan", "Usage: scan [--rounds N] [--only TEXT]\n");
    options.number("--rounds", rounds, 1, 100).text("--only", only);
    if (const auto done = options.parse(argc, argv))
        return *done;
    const std::vector<int> three = {12, 50, 130};
    const std::vector<int> slow = {0, 80, 300};
    const std::vector<int> five(tonalit::uart_speeds.begin(), tonalit::uart_speeds.end());
    const std::vector<int> each_once = {9600, 38400, 57600, 115200};
    const std::string three_at_115200 = "12@115200,130@115200,50@115200";
    const std::string three_at_9600 = "12@9600,130@9600,50@9600";
    const Case cases[] = {
        {"quick pass, 5 speeds", 115200, {50}, {0}, five, 0, 3.5, "50@115200"},
        {"quick pass, 5 speeds", 9600, {50}, {0}, five, 0, 3.5, "50@9600"},
        // One device that answers at once: the late window after the last address (what is left of 0.5 s
        // after its allowance) overlaps no confirmation, so the pass is about 0.46 s over its minimum.
        {"full pass 1..247", 115200, {50}, {0}, {}, 0, 13.0, "50@115200"},
        {"full pass 1..247", 115200, three, slow, {}, 1.05, 13.0, three_at_115200},
        {"full pass 1..247", 9600, three, slow, {}, 1.05, 25.0, three_at_9600},
        // Three devices at 9600 answer 200 garbled: the full pass runs there once, though 14400 opens the port
        // at 9600 as well; measured against the search that names each line speed once.
        {"each line speed once", 9600, three, slow, each_once, 1.1, 25.0, three_at_9600},
        {"plain search", 9600, three, slow, five, 1.1, 25.0, three_at_9600, Profile::clean, 5},
        {"plain search", 38400, {50}, {0}, five, 1.5, 20.0, "200@115200(garbled),50@38400", Profile::junk},
        {"plain search",
         115200,
         {12, 50, 50},
         {0, 0, 0},
         five,
         1.5,
         20.0,
         "12@115200,50@115200(garbled)",
         Profile::junk_collisions},
        {"full pass 1..247", 115200, three, slow, {}, 1.5, 13.0, three_at_115200, Profile::noise},
    };
    std::printf("The device search on the paced simulated line (answers held for their working and line time)\n");
    std::printf("%-21s %-20s %7s %-16s %8s %8s %6s %6s  %s\n", "search", "line", "speed", "devices@ms", "seconds",
                "minimum", "ratio", "bound", "listed");
    bool ok = true;
    std::vector<double> seconds_of(std::size(cases), 0);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t index = 0; index < std::size(cases); ++index) {
            const Case &c = cases[index];
            const std::string full_name = std::string(c.name) + " " + profile_text(c.profile);
            if (!only.empty() && full_name.find(only) == std::string::npos)
                continue;
            tonalit::sim::Options options;
            options.bus = c.bus;
            options.bus_latency_ms = c.latencies;
            options.line_speed = c.speed;
            options.listen_speed = c.speed;
            if (c.profile == Profile::junk)
                options.junk_speed = 115200;
            options.line.junk_collisions = c.profile == Profile::junk_collisions;
            if (c.profile == Profile::noise) {
                options.line.noise_before = 2;
                options.line.noise_after = 2;
                options.line.noise_value = 0xFF;
            }
            tonalit::sim::Device device(options);
            tonalit::SearchRequest request;
            request.port = device.port();
            request.speeds = c.speeds;
            if (c.speeds.empty())
                request.full_pass_speed = c.speed;
            tonalit::Link link;
            // The minimum: a quick read costs its time-out, which the quick pass listens through; an absent
            // address its allowance at the speed the port runs at; every other exchange what it took.
            tonalit::SearchLine port(link, {});
            Clock::duration minimum{};
            link.set_exchange_observer([&](const tonalit::Exchange &exchange) {
                const bool quick = exchange.address == tonalit::service_address;
                const bool failed = exchange.outcome == tonalit::ExchangeOutcome::silent ||
                                    exchange.outcome == tonalit::ExchangeOutcome::garbled;
                const bool confirmation = exchange.values != std::vector<std::uint16_t>{1};
                if (quick)
                    minimum += tonalit::search_confirm_timeout;
                else if (failed && !confirmation)
                    minimum += tonalit::search_timeout(port.port_speed());
                else if (!failed)
                    minimum += exchange.ended - exchange.sent;
                // A confirmation that was not answered confirmed nothing: no pass needed it.
            });
            tonalit::support::RecordingSearchView view;
            const std::atomic<bool> stop{false};
            const auto start = Clock::now();
            const tonalit::SearchResult result = tonalit::search_devices(link, request, view, stop);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            seconds_of[index] = seconds;
            const double minimum_s = c.yardstick >= 0 ? seconds_of[static_cast<std::size_t>(c.yardstick)]
                                                      : std::chrono::duration<double>(minimum).count();
            const double ratio = minimum_s > 0 ? seconds / minimum_s : 0;

            const std::string listed = rows(result.devices);
            const bool good =
                listed == c.expected && seconds <= c.bound_s && (c.ratio_max == 0 || ratio <= c.ratio_max);
            ok = ok && good;
            const std::string ratio_text =
                c.ratio_max > 0 || c.speeds.empty() ? std::to_string(ratio).substr(0, 5) : "-";
            std::printf("%-21s %-20s %7d %-16s %8.2f %8.2f %6s %5.1fs  %s%s\n", c.name, profile_text(c.profile),
                        c.speed, devices_text(c).c_str(), seconds, minimum_s, ratio_text.c_str(), c.bound_s,
                        listed.c_str(), good ? "" : "   FAILED");
            std::fflush(stdout);
        }
    }
    return ok ? 0 : 1;
}
