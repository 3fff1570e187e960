// The device search against simulated devices that hear only their own line speed.

#include "device_search.h"
#include "recording_views.h"
#include "registers.h"
#include "sim_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tonalit::test {
namespace {

using RecordingView = support::RecordingSearchView;

// The count of the confirmation's read, registers 0..9.
constexpr std::uint16_t confirm_count = reg_state + 1;

sim::Options listening(int speed, std::vector<int> bus = {}) {
    sim::Options options;
    options.listen_speed = speed;
    options.bus = std::move(bus);
    return options;
}

std::vector<int> addresses(const std::vector<FoundDevice> &devices) {
    std::vector<int> out;
    for (const FoundDevice &device : devices)
        out.push_back(device.address);
    return out;
}

TEST(DeviceSearch, QuickPassFindsOneDeviceAtItsSpeed) {
    sim::Options options = listening(38400);
    options.address = 77;
    options.volume = 12;
    options.temperature = 31;
    options.state = 1;
    sim::Device device(options);
    device.set_reg(reg_masterdev, 1);
    Link link;
    RecordingView view;
    const std::atomic<bool> stop{false};

    const SearchResult result = search_devices(link, {device.port()}, view, stop);

    ASSERT_EQ(result.devices.size(), 1u);
    const FoundDevice &found = result.devices[0];
    EXPECT_EQ(found.address, 77);
    EXPECT_EQ(found.speed, 38400);
    EXPECT_TRUE(found.master);
    EXPECT_EQ(found.volume, 12);
    EXPECT_EQ(found.temperature, 31);
    EXPECT_EQ(found.state, 1);
    EXPECT_FALSE(result.stopped);
    EXPECT_FALSE(link.is_open());
    EXPECT_EQ(view.progress_seen.size(), uart_speeds.size()); // one step per speed, no full pass
    // Only the service address was asked, and the device's own address for its status.
    for (const sim::Request &request : device.log())
        EXPECT_TRUE(request.address == service_address || request.address == 77) << request.text();
}

// An adapter that gives back each request before the answer hides no device: the echo is not taken for
// a frame of the address asked.
TEST(DeviceSearch, AnEchoingAdapterHidesNoDevice) {
    sim::Options options;
    options.address = 77;
    options.line.echo = true;
    sim::Device device(options);
    Link link;
    RecordingView view;
    const std::atomic<bool> stop{false};
    SearchRequest request{device.port()};
    request.speeds = {115200};

    const SearchResult result = search_devices(link, request, view, stop);

    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.devices[0].address, 77);
    EXPECT_TRUE(result.devices[0].volume.has_value());
}

TEST(DeviceSearch, GarbledAnswersAtTheServiceAddressBringTheFullPass) {
    sim::Device bus(listening(57600, {12, 50, 130}));
    bus.set_unit_reg(1, reg_volume, 5);
    Link link;
    RecordingView view;
    const std::atomic<bool> stop{false};

    const SearchResult result = search_devices(link, {bus.port()}, view, stop);

    EXPECT_EQ(addresses(result.devices), (std::vector<int>{12, 50, 130}));
    for (const FoundDevice &found : result.devices)
        EXPECT_EQ(found.speed, 57600);
    EXPECT_EQ(result.devices[1].volume, 5);
    EXPECT_EQ(addresses(view.found_seen), addresses(result.devices));
    ASSERT_FALSE(view.progress_seen.empty());
    EXPECT_TRUE(view.progress_seen.back().full_pass);
    EXPECT_EQ(view.progress_seen.back().address, slave_address_max);
}

TEST(DeviceSearch, StopsMidwayAndKeepsWhatItFound) {
    sim::Device bus(listening(115200, {12, 50, 130}));
    Link link;
    RecordingView view;
    std::atomic<bool> stop{false};
    view.on_progress = [&](const SearchProgress &p) {
        if (p.full_pass && p.address == 60)
            stop = true;
    };

    SearchRequest request{bus.port()};
    request.speeds = {115200};
    request.full_pass_speed = 115200;
    const SearchResult result = search_devices(link, request, view, stop);

    EXPECT_TRUE(result.stopped);
    EXPECT_EQ(addresses(result.devices), (std::vector<int>{12, 50}));
    EXPECT_FALSE(link.is_open());
    // Nothing was asked past the address in flight when the stop came.
    for (const sim::Request &request : bus.log())
        EXPECT_TRUE(request.address <= 60 || request.address == service_address) << request.text();
}

// What the search lists, one word each: "12" a device, "50 conflict", "50 mismatch 51".
std::vector<std::string> rows_of(const SearchResult &result) {
    std::vector<std::string> rows;
    for (const FoundDevice &row : result.devices) {
        std::string text = std::to_string(row.address);
        if (row.kind == FoundKind::conflict)
            text += " conflict";
        if (row.kind == FoundKind::mismatch)
            text += " mismatch " + std::to_string(row.named_address);
        if (row.kind == FoundKind::garbled)
            text += " garbled";
        rows.push_back(text);
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

struct LineCase {
    const char *name;
    std::vector<int> bus, latencies_ms;
    bool quick_first; // the quick pass at 115200 decides on the full pass; otherwise straight to it
    std::vector<std::string> expected;
    // A unit whose register 0 is set to another address than the one it answers at: {unit, value}.
    std::pair<int, int> renamed{-1, 0};
    // A byte of turnaround noise after each answer, each answer sent twice, a USB adapter's 16 ms timer.
    bool rough_line = false;
    // Answers that collide come as random bytes that never frame.
    bool junk_collisions = false;
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class SearchLists : public ::testing::TestWithParam<LineCase> {};

// Only what is on the line is listed: no row at 200, slow devices found in the one pass, a shared address
// as a conflict, an address register that names another as a mismatch.
TEST_P(SearchLists, WhatIsOnTheLine) {
    const LineCase &c = GetParam();
    sim::Options options;
    options.bus = c.bus;
    options.bus_latency_ms = c.latencies_ms;
    if (c.rough_line) {
        options.line.stray_byte = true;
        options.line.duplicate = true;
        options.adapter_latency_ms = 16;
    }
    options.line.junk_collisions = c.junk_collisions;
    sim::Device line(options);
    if (c.renamed.first >= 0)
        line.set_unit_reg(static_cast<std::size_t>(c.renamed.first), reg_addr,
                          static_cast<std::uint16_t>(c.renamed.second));
    Link link;
    RecordingView view;
    const std::atomic<bool> stop{false};
    SearchRequest request{line.port()};
    request.speeds = {115200};
    if (!c.quick_first) {
        request.speeds.clear();
        request.full_pass_speed = 115200;
    }

    const SearchResult result = search_devices(link, request, view, stop);

    EXPECT_EQ(rows_of(result), c.expected);
    EXPECT_FALSE(result.stopped);
    // Every device row was confirmed: its status was read at its address.
    for (const FoundDevice &row : result.devices) {
        if (row.kind == FoundKind::device) {
            EXPECT_TRUE(row.volume.has_value()) << row.address;
        }
    }
    // The full pass asks every address but 200, each once unless it answered garbled.
    std::map<int, int> full_pass_asks;
    bool quick = c.quick_first;
    for (const sim::Request &asked : line.log()) {
        if (asked.address == service_address) {
            EXPECT_TRUE(quick) << "200 asked in the full pass";
            continue;
        }
        quick = false;
        if (asked.first_register == reg_addr && asked.values == std::vector<std::uint16_t>{1})
            ++full_pass_asks[asked.address];
    }
    EXPECT_EQ(full_pass_asks.size(), 246u);
    EXPECT_EQ(full_pass_asks.count(service_address), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SearchLists,
    ::testing::Values(LineCase{"one_device_no_ghost_at_200", {50}, {}, false, {"50"}},
                      LineCase{"garbled_at_200_no_ghost", {12, 50}, {}, true, {"12", "50"}},
                      LineCase{"late_0_80_300_ms", {12, 50, 130}, {0, 80, 300}, false, {"12", "130", "50"}},
                      // A second, later answer at 200 is several devices too.
                      LineCase{"late_answers_at_200_bring_the_full_pass", {12, 50}, {0, 80}, true, {"12", "50"}},
                      // 245's late answer comes after the last address was asked.
                      LineCase{"late_half_a_second", {60, 245}, {500, 500}, false, {"245", "60"}},
                      LineCase{"two_at_one_address", {12, 50, 50}, {}, false, {"12", "50 conflict"}},
                      LineCase{"register_names_another", {12, 50}, {}, false, {"12", "50 mismatch 51"}, {1, 51}},
                      LineCase{"rough_line", {12, 50, 130}, {0, 80, 300}, false, {"12", "130", "50"}, {-1, 0}, true},
                      // Bytes at 200 that never frame still bring the full pass, and the address whose answers
                      // come so is named.
                      LineCase{"two_at_one_address_all_junk", {50, 50}, {}, true, {"50 garbled"}, {-1, 0}, false, true},
                      LineCase{
                          "junk_beside_a_device", {12, 50, 50}, {}, true, {"12", "50 garbled"}, {-1, 0}, false, true}),
    [](const ::testing::TestParamInfo<LineCase> &info) { return std::string(info.param.name); });

// Raises the stop flag after the time unless destroyed first.
class StopAfter {
public:
    StopAfter(std::atomic<bool> &stop, std::chrono::seconds after)
        : thread_([this, &stop, after] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!ended_.wait_for(lock, after, [this] { return done_; }))
                  stop = true;
          }) {}
    ~StopAfter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        thread_.join();
    }
    StopAfter(const StopAfter &) = delete;
    StopAfter &operator=(const StopAfter &) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};

// Junk is not a find: a device that answers every request at one speed with 4 to 12 random bytes brings one
// row that says so, no late find and no confirmation anywhere but at the device found at its own speed.
TEST(DeviceSearch, JunkAtOneSpeedIsNoFind) {
    sim::Options options = listening(38400);
    options.junk_speed = 115200;
    options.line.seed = 7;
    sim::Device device(options);
    Link link;
    RecordingView view;
    std::atomic<bool> stop{false};
    // Only catches a hang: the pass is about 9 s, each false late find costs up to 2 s more.
    const StopAfter hang_guard(stop, std::chrono::seconds(60));
    SearchRequest request{device.port()};
    request.speeds = {38400, 115200};
    request.full_pass_speed = 115200;

    const SearchResult result = search_devices(link, request, view, stop);

    EXPECT_FALSE(result.stopped);
    ASSERT_EQ(rows_of(result), (std::vector<std::string>{"200 garbled", "50"}));
    for (const FoundDevice &row : result.devices) {
        if (row.kind == FoundKind::device) {
            EXPECT_EQ(row.speed, 38400);
        } else {
            EXPECT_EQ(row.speed, 115200);
            EXPECT_GT(row.garbled_addresses, 200);
            EXPECT_EQ(found_note(row).rfind("искажённые ответы на ", 0), 0u) << found_note(row);
        }
    }
    for (const sim::Request &asked : device.log())
        EXPECT_TRUE(asked.values != std::vector<std::uint16_t>{confirm_count} || asked.address == 50) << asked.text();
}

// 14400 opens the port at 9600: a device found so is at 9600, and the line at 9600 is gone through once.
TEST(DeviceSearch, ReportsTheSpeedTheLineRanAtAndPassesItOnce) {
    sim::Device alone(listening(9600));
    Link link;
    RecordingView view;
    const std::atomic<bool> stop{false};
    SearchRequest only_14400{alone.port()};
    only_14400.speeds = {14400};
    const SearchResult found = search_devices(link, only_14400, view, stop);
    ASSERT_EQ(found.devices.size(), 1u);
    EXPECT_EQ(found.devices[0].speed, 9600);

    sim::Device bus(listening(9600, {12, 50, 130}));
    SearchRequest both{bus.port()};
    both.speeds = {9600, 14400};
    const SearchResult result = search_devices(link, both, view, stop);
    EXPECT_EQ(rows_of(result), (std::vector<std::string>{"12", "130", "50"}));
    for (const FoundDevice &row : result.devices)
        EXPECT_EQ(row.speed, 9600);
    std::map<int, int> asks;
    for (const sim::Request &asked : bus.log())
        ++asks[asked.address];
    EXPECT_EQ(asks[service_address], 1);
    EXPECT_EQ(asks[60], 1);
}

TEST(DeviceSearch, QuickPassNamesAnAddressThatDoesNotAnswer) {
    sim::Device device(listening(0));
    device.set_reg(reg_addr, 0); // it answers at 50 and at 200, but its register 0 names no device address
    Link link;
    RecordingView view;
    const std::atomic<bool> stop{false};
    SearchRequest request{device.port()};
    request.speeds = {115200};
    const SearchResult result = search_devices(link, request, view, stop);
    ASSERT_EQ(result.devices.size(), 1u);
    EXPECT_EQ(result.devices[0].kind, FoundKind::mismatch);
    EXPECT_EQ(result.devices[0].address, service_address);
    EXPECT_EQ(found_note(result.devices[0]), "отвечает на 200, адрес в регистре 0");
}

// A stop that comes once a late answer was heard keeps the row it gave, and sends no confirmation.
TEST(DeviceSearch, StopAfterALateAnswerKeepsItsRow) {
    sim::Options options;
    options.bus = {240};
    options.latency_ms = 300;
    sim::Device line(options);
    Link link;
    RecordingView view;
    std::atomic<bool> stop{false};
    view.on_found = [&](const FoundDevice &) { stop = true; };
    SearchRequest request{line.port()};
    request.speeds.clear();
    request.full_pass_speed = 115200;

    const SearchResult result = search_devices(link, request, view, stop);

    EXPECT_TRUE(result.stopped);
    ASSERT_EQ(rows_of(result), std::vector<std::string>{"240"});
    EXPECT_FALSE(result.devices[0].volume.has_value());
    for (const sim::Request &asked : line.log())
        EXPECT_NE(asked.values, std::vector<std::uint16_t>{confirm_count}) << asked.text();
    EXPECT_FALSE(link.is_open());
}

TEST(DeviceSearch, PortThatDoesNotOpenIsReported) {
    Link link;
    RecordingView view;
    const std::atomic<bool> stop{false};
    const SearchResult result = search_devices(link, {"/dev/ttyNONE9"}, view, stop);
    EXPECT_TRUE(result.open_failed);
    EXPECT_EQ(result.open_errno, ENOENT);
    EXPECT_TRUE(result.devices.empty());
}

TEST(DeviceSearch, TimeoutFitsTheSpeed) {
    EXPECT_GT(search_timeout(9600), search_timeout(115200));
    // The longest answer's line time at 9600 is 23 bytes and two silences: about 31 ms.
    EXPECT_GE(search_timeout(9600).count(), 31);
    EXPECT_LT(search_timeout(115200).count(), 50);
}

} // namespace
} // namespace tonalit::test
