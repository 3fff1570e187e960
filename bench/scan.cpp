// scan: times the device search on the paced simulated line: the quick pass over the five speeds of the
// speed list, and the full pass over the addresses 1..247 at 115200 and at 9600 bit/s. Each run also checks
// what was found; the exit status is non-zero when a run found the wrong devices or went over its bound.

#include "device_search.h"
#include "registers.h"
#include "sim_device.h"

#include <atomic>
#include <chrono>
#include <cstdio>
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
    int speed;                 // the line's speed: the devices listen and are paced at it
    std::vector<int> bus;      // the devices on the line
    bool full_pass;            // straight to the full pass at the line's speed
    double bound_s;            // the time the issue allows
    std::vector<int> expected; // the addresses the search must report
};

std::string addresses(const std::vector<tonalit::FoundDevice> &devices) {
    std::string text;
    for (const tonalit::FoundDevice &device : devices)
        text += (text.empty() ? "" : ",") + std::to_string(device.address) + "@" + std::to_string(device.speed);
    return text.empty() ? "none" : text;
}

} // namespace

int main() {
    const Case cases[] = {
        {"quick pass, 5 speeds", 115200, {50}, false, 3.0, {50}},
        {"quick pass, 5 speeds", 9600, {50}, false, 3.0, {50}},
        {"full pass 1..247", 115200, {12, 50, 130}, true, 15.0, {12, 50, 130}},
        {"full pass 1..247", 9600, {12, 50, 130}, true, 60.0, {12, 50, 130}},
    };
    std::printf("The device search on the paced simulated line (answers held for their line time)\n");
    std::printf("%-22s %8s %-12s %9s %8s  %s\n", "pass", "speed", "devices", "seconds", "bound", "found");
    bool ok = true;
    for (const Case &c : cases) {
        tonalit::sim::Options options;
        options.bus = c.bus;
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
        QuietView view;
        const std::atomic<bool> stop{false};
        const auto start = Clock::now();
        const tonalit::SearchResult result = tonalit::search_devices(link, request, view, stop);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

        std::vector<int> found;
        bool right_speed = true;
        for (const tonalit::FoundDevice &d : result.devices) {
            found.push_back(d.address);
            right_speed = right_speed && d.speed == c.speed;
        }
        const bool good = found == c.expected && right_speed && seconds < c.bound_s;
        ok = ok && good;
        std::string on_line;
        for (int address : c.bus)
            on_line += (on_line.empty() ? "" : ",") + std::to_string(address);
        std::printf("%-22s %8d %-12s %9.2f %7.0fs  %s%s\n", c.name, c.speed, on_line.c_str(), seconds, c.bound_s,
                    addresses(result.devices).c_str(), good ? "" : "   FAILED");
    }
    return ok ? 0 : 1;
}
