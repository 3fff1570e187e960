// The device search against simulated devices that hear only their own line speed.

#include "device_search.h"
#include "registers.h"
#include "sim_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

namespace tonalit::test {
namespace {

class RecordingView : public SearchView {
public:
    void progress(const SearchProgress &p) override {
        progress_seen.push_back(p);
        if (on_progress)
            on_progress(p);
    }
    void found(const FoundDevice &device) override { found_seen.push_back(device); }

    std::vector<SearchProgress> progress_seen;
    std::vector<FoundDevice> found_seen;
    std::function<void(const SearchProgress &)> on_progress;
};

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
