// A serial port is the panel's alone while it is connected: a second link, or another program's lock,
// is refused before any request with the busy line; the port is free again after a disconnect. The
// low-latency request on a pseudo-terminal changes nothing, and the adapter's latency timer is read
// where the kernel reports one.

#include "adapter_latency.h"
#include "connection.h"
#include "open_failure.h"
#include "port_hold.h"
#include "process_helpers.h"
#include "sim_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace tonalit::test {
namespace {

const char *const busy_text_end = " занят: его уже открыла другая программа.";

using support::as_ordinary_user;

// The error of a plain open of the node, 0 when it opened.
int plain_open_errno(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

class PortHeld : public ::testing::Test {
protected:
    void SetUp() override {
        // Open to everyone, so that an ordinary user meets the exclusive flag rather than the node's mode.
        ASSERT_EQ(chmod(device.port().c_str(), 0666), 0);
        ASSERT_EQ(first.link.open(device.port(), 115200, device.address()), OpenResult::opened);
    }

    sim::Device device;
    PanelState first;
};

TEST_F(PortHeld, SecondLinkIsRefusedBusyBeforeAnyRequest) {
    // As root the exclusive flag does not stop the open: the lock does.
    PanelState second;
    const ConnectOutcome outcome = connect(second, {device.port(), "115200", "50"});
    ASSERT_EQ(outcome.result, ConnectResult::open_failed);
    EXPECT_EQ(outcome.open_errno, EBUSY);
    EXPECT_EQ(open_failure(device.port(), outcome.open_errno).detail, "Порт " + device.port() + busy_text_end);
    EXPECT_FALSE(second.link.is_open());
    EXPECT_TRUE(device.log().empty());
    // The first link still talks to the device.
    std::uint16_t value = 0;
    EXPECT_TRUE(first.link.read_register(7, value));
}

TEST_F(PortHeld, OrdinaryUserMeetsTheExclusiveFlag) {
    EXPECT_EQ(as_ordinary_user([this] { return plain_open_errno(device.port()); }), EBUSY);
    EXPECT_EQ(as_ordinary_user([this] {
                  PanelState second;
                  return connect(second, {device.port(), "115200", "50"}).open_errno;
              }),
              EBUSY);
}

TEST_F(PortHeld, PortIsFreeAgainAfterDisconnect) {
    disconnect(first);
    // The device keeps its side of the terminal open, so a flag left behind would still be in force.
    EXPECT_EQ(as_ordinary_user([this] { return plain_open_errno(device.port()); }), 0);
    const int fd = ::open(device.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
    PanelState second;
    EXPECT_EQ(connect(second, {device.port(), "115200", "50"}).result, ConnectResult::connected);
}

TEST_F(PortHeld, LowLatencyOnAPseudoTerminalIsUnsupportedAndHarmless) {
    EXPECT_EQ(first.link.low_latency(), LowLatency::unsupported);
    EXPECT_FALSE(first.link.adapter_latency_ms().has_value());
    std::uint16_t value = 0;
    EXPECT_TRUE(first.link.read_register(7, value));
}

TEST(PortLockedByAnotherProgram, IsRefusedAndItsLineKeepsItsSettings) {
    sim::Device device;
    const int holder = ::open(device.port().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(holder, &tio), 0);
    cfsetspeed(&tio, B9600);
    ASSERT_EQ(tcsetattr(holder, TCSANOW, &tio), 0);

    PanelState state;
    const ConnectOutcome outcome = connect(state, {device.port(), "115200", "50"});
    EXPECT_EQ(outcome.result, ConnectResult::open_failed);
    EXPECT_EQ(outcome.open_errno, EBUSY);
    // The refused connect did not set the other program's line to its own speed.
    ASSERT_EQ(tcgetattr(holder, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), B9600);
    ::close(holder);
    EXPECT_EQ(connect(state, {device.port(), "115200", "50"}).result, ConnectResult::connected);
}

class LatencyTimerFile : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/latency_timer.XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        root = name;
        std::filesystem::create_directories(root / "dev/serial/by-id");
        std::ofstream(root / "dev/ttyUSB3").put('\n');
        std::filesystem::create_symlink("../../ttyUSB3", root / "dev/serial/by-id/usb-adapter-port0");
        std::filesystem::create_directories(root / "sys/bus/usb-serial/devices/ttyUSB3");
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    void write_timer(const std::string &text) {
        std::ofstream(root / "sys/bus/usb-serial/devices/ttyUSB3/latency_timer") << text;
    }
    std::optional<int> timer_of(const std::string &node) {
        return adapter_latency_timer_ms((root / node).string(), (root / "sys").string());
    }

    std::filesystem::path root;
};

TEST_F(LatencyTimerFile, ReadThroughTheNodeOrItsLink) {
    write_timer("16\n");
    EXPECT_EQ(timer_of("dev/ttyUSB3"), 16);
    EXPECT_EQ(timer_of("dev/serial/by-id/usb-adapter-port0"), 16);
    write_timer("1\n");
    EXPECT_EQ(timer_of("dev/ttyUSB3"), 1);
}

TEST_F(LatencyTimerFile, NoneWhereTheKernelReportsNone) {
    EXPECT_FALSE(timer_of("dev/ttyUSB3").has_value()); // no latency_timer file
    write_timer("fast");
    EXPECT_FALSE(timer_of("dev/ttyUSB3").has_value());
    EXPECT_FALSE(timer_of("dev/ttyUSB9").has_value()); // no such node
}

struct ReleaseCase {
    int period_ms;
    int last_byte_us; // after the epoch
    int released_us;
};

class AdapterRelease : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(AdapterRelease, NextExpiryAtOrAfterTheLastByte) {
    using namespace std::chrono;
    const auto epoch = steady_clock::now();
    const sim::AdapterLatency adapter(milliseconds(GetParam().period_ms), epoch);
    EXPECT_EQ(adapter.release(epoch + microseconds(GetParam().last_byte_us)) - epoch,
              microseconds(GetParam().released_us));
}

INSTANTIATE_TEST_SUITE_P(Grid, AdapterRelease,
                         ::testing::Values(ReleaseCase{0, 3141, 3141}, ReleaseCase{1, 3141, 4000},
                                           ReleaseCase{16, 3141, 16000}, ReleaseCase{16, 16000, 16000},
                                           ReleaseCase{16, 16001, 32000}, ReleaseCase{4, 25800, 28000}));

TEST(AdapterLatencyOnTheLine, EachAnswerWaitsForTheNextExpiry) {
    // Back-to-back reads each end at an expiry of their own: ten take at least nine periods.
    sim::Options options;
    options.adapter_latency_ms = 16;
    sim::Device device(options);
    PanelState state;
    ASSERT_EQ(state.link.open(device.port(), 115200, device.address()), OpenResult::opened);
    const auto start = std::chrono::steady_clock::now();
    std::uint16_t value = 0;
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(state.link.read_register(7, value));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9 * 16));
}

} // namespace
} // namespace tonalit::test
