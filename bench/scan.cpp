// scan: times the device search on the paced simulated line, with devices that answer after 0, 80 and 300 ms:
// the quick pass over the five speeds of the speed list, and the full pass over the addresses 1..247 at 115200
// and at 9600 bit/s. Each run checks what was listed and compares the pass with its minimum: every absent
// address's allowance plus the exchanges of the finds and their confirmations, as the link reports them. The
// exit status is non-zero when a run listed the wrong rows or went over its bound or the 1.05 ratio.
//   scan [--rounds N]   each case N times (default 1)

#include "bench_options.h"
#include "device_search.h"
#include "registers.h"
#include "sim_device.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

class QuietView : public tonalit::SearchView {
public:
    void progress(const tonalit::SearchProgress &) override {}
    void found(const tonalit::FoundDevice &) override {}
};

struct Case {
    const char *name;
    int speed;                  // the line's speed: the devices listen and are paced at it
    std::vector<int> bus;       // the devices on the line
    std::vector<int> latencies; // each one's working time before it answers, ms
    bool full_pass;             // straight to the full pass at the line's speed
    bool ratio_checked;         // the 1.05 ratio applies (see below)
    double bound_s;             // the time the issue allows
    std::vector<int> expected;  // the addresses the search must list, and nothing else
};

std::string rows(const std::vector<tonalit::FoundDevice> &devices) {
    std::string text;
    for (const tonalit::FoundDevice &device : devices) {
        text += (text.empty() ? "" : ",") + std::to_string(device.address) + "@" + std::to_string(device.speed);
        if (device.kind != tonalit::FoundKind::device)
            text += device.kind == tonalit::FoundKind::conflict ? "(conflict)" : "(mismatch)";
    }
    return text.empty() ? "none" : text;
}

std::string devices_text(const Case &c) {
    std::string text;
    for (std::size_t i = 0; i < c.bus.size(); ++i)
        text += (text.empty() ? "" : ",") + std::to_string(c.bus[i]) + "@" + std::to_string(c.latencies[i]);
    return text;
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 1;
    try {
        for (int i = 1; i < argc; ++i) {
            if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
                rounds = tonalit::bench::number_option("--rounds", argv[++i], 1, 100);
            else
                throw tonalit::bench::UsageError(std::string("unknown option ") + argv[i]);
        }
    } catch (const tonalit::bench::UsageError &error) {
        std::fprintf(stderr, "scan: %s\nUsage: scan [--rounds N]\n", error.what());
        return 2;
    }
    const std::vector<int> three = {12, 50, 130};
    const std::vector<int> slow = {0, 80, 300};
    const Case cases[] = {
        {"quick pass, 5 speeds", 115200, {50}, {0}, false, false, 3.5, {50}},
        {"quick pass, 5 speeds", 9600, {50}, {0}, false, false, 3.5, {50}},
        // One device that answers at once: the late window after the last address (what is left of 0.5 s
        // after its allowance) overlaps no confirmation, so the pass is about 0.46 s over its minimum.
        {"full pass 1..247", 115200, {50}, {0}, true, false, 13.0, {50}},
        {"full pass 1..247", 115200, three, slow, true, true, 13.0, three},
        {"full pass 1..247", 9600, three, slow, true, true, 25.0, three},
    };
    std::printf("The device search on the paced simulated line (answers held for their working and line time)\n");
    std::printf("%-21s %7s %-16s %8s %8s %6s %6s  %s\n", "pass", "speed", "devices@ms", "seconds", "minimum", "ratio",
                "bound", "listed");
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        for (const Case &c : cases) {
            tonalit::sim::Options options;
            options.bus = c.bus;
            options.bus_latency_ms = c.latencies;
            options.line_speed = c.speed;
            options.listen_speed = c.speed;
            tonalit::sim::Device device(options);
            tonalit::SearchRequest request;
            request.port = device.port();
            if (c.full_pass) {
                request.speeds.clear();
                request.full_pass_speed = c.speed;
            }
            tonalit::Link link;
            // The minimum: an absent address costs its allowance; every other exchange what it took.
            const auto allowance = tonalit::search_timeout(c.speed);
            Clock::duration minimum{};
            link.set_exchange_observer([&](const tonalit::Exchange &exchange) {
                minimum += exchange.outcome == tonalit::ExchangeOutcome::silent ? Clock::duration(allowance)
                                                                                   : exchange.ended - exchange.sent;
            });
            QuietView view;
            const std::atomic<bool> stop{false};
            const auto start = Clock::now();
            const tonalit::SearchResult result = tonalit::search_devices(link, request, view, stop);
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            const double minimum_s = std::chrono::duration<double>(minimum).count();
            const double ratio = seconds / minimum_s;

            std::vector<int> listed;
            bool right = true;
            for (const tonalit::FoundDevice &d : result.devices) {
                listed.push_back(d.address);
                right = right && d.speed == c.speed && d.kind == tonalit::FoundKind::device;
            }
            // The quick pass waits its whole time-out at each speed: it has no minimum of that kind.
            const bool good =
                listed == c.expected && right && seconds <= c.bound_s && (!c.ratio_checked || ratio <= 1.05);
            ok = ok && good;
            const std::string ratio_text = c.full_pass ? std::to_string(ratio).substr(0, 5) : "-";
            std::printf("%-21s %7d %-16s %8.2f %8.2f %6s %5.1fs  %s%s\n", c.name, c.speed, devices_text(c).c_str(),
                        seconds, minimum_s, ratio_text.c_str(), c.bound_s, rows(result.devices).c_str(),
                        good ? "" : "   FAILED");
        }
    }
    return ok ? 0 : 1;
}
