// The simulated device, seen from a raw libmodbus master over its pseudo-terminal.

#include "registers.h"
#include "sim_device.h"
#include "word_order.h"

#include <gtest/gtest.h>
#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace tonalit::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Report = std::array<std::uint16_t, 4>;
using Clock = std::chrono::steady_clock;

struct ContextCloser {
    void operator()(modbus_t *ctx) const {
        modbus_close(ctx);
        modbus_free(ctx);
    }
};
using Master = std::unique_ptr<modbus_t, ContextCloser>;

Master connect_master(const Device &device, int speed = 115200) {
    Master master(modbus_new_rtu(device.port().c_str(), speed, 'N', 8, 1));
    if (!master || modbus_connect(master.get()) == -1)
        throw std::runtime_error("cannot open " + device.port());
    modbus_set_slave(master.get(), 50);
    return master;
}

Bytes file_of(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// A device at address 50 and a master connected to it, at address 50.
class SimDeviceTest : public ::testing::Test {
protected:
    explicit SimDeviceTest(Options options = {}) : device(std::move(options)), master(connect_master(device)) {}

    void to(int address) { modbus_set_slave(master.get(), address); }

    bool try_read(int reg, std::uint16_t &value) { return modbus_read_registers(master.get(), reg, 1, &value) == 1; }
    std::uint16_t read(int reg) {
        std::uint16_t value = 0;
        EXPECT_TRUE(try_read(reg, value)) << "read " << reg << ": " << modbus_strerror(errno);
        return value;
    }
    Report read_report() {
        Report words{};
        EXPECT_EQ(modbus_read_registers(master.get(), reg_data, 4, words.data()), 4) << modbus_strerror(errno);
        return words;
    }
    void write(int reg, std::uint16_t value) {
        EXPECT_EQ(modbus_write_register(master.get(), reg, value), 1)
            << "write " << reg << ": " << modbus_strerror(errno);
    }
    // The set-up into reg_data onward, then the code, one write each, as the panel sends them.
    void command(std::uint16_t code, std::initializer_list<std::uint16_t> params = {}) {
        int reg = reg_data;
        for (std::uint16_t value : params)
            write(reg++, value);
        write(reg_cmd, code);
    }
    Report slot_report(int slot) {
        command(cmd_slot_info, {static_cast<std::uint16_t>(slot)});
        return read_report();
    }
    void upload(int slot, const Bytes &file) {
        const SizeHalves size = size_halves(static_cast<std::uint32_t>(file.size()));
        command(cmd_erase, {erase_mode, static_cast<std::uint16_t>(slot), size.high, size.low});
        for (std::size_t at = 0; at < file.size(); at += chunk_max_bytes) {
            const int n = static_cast<int>(std::min<std::size_t>(chunk_max_bytes, file.size() - at));
            std::uint16_t packed[chunk_max_registers];
            const int count = pack_chunk(file.data() + at, n, packed);
            EXPECT_EQ(modbus_write_registers(master.get(), reg_data, count, packed), count) << modbus_strerror(errno);
            write(reg_arg, static_cast<std::uint16_t>(n));
            write(reg_cmd, cmd_chunk);
        }
        write(reg_data, size.high);
        write(reg_data + 1, size.low);
        write(reg_arg, static_cast<std::uint16_t>(slot));
        write(reg_cmd, cmd_commit);
    }

    Device device;
    Master master;
};

TEST_F(SimDeviceTest, UploadStoresTheBytesAndSlotInfoReportsTheirSizeLowHalfFirst) {
    EXPECT_EQ(slot_report(3), (Report{0xFFFF, 0xFFFF, 0, 0}));

    const Bytes small = {0x41, 0x42, 0x43};
    upload(3, small);
    EXPECT_EQ(device.slot(3), small);
    EXPECT_EQ(slot_report(3), (Report{3, 0, 0, 0}));

    // 70001 bytes: 292 chunks, the last one odd-sized; the report splits 0x11171 low half first.
    const Bytes large = file_of(70001);
    upload(5, large);
    EXPECT_EQ(device.slot(5), large);
    EXPECT_EQ(slot_report(5), (Report{0x1171, 0x0001, 0, 0}));
    EXPECT_EQ(device.slot(3), small);
}

TEST_F(SimDeviceTest, ShortStoreKeepsAllButTheLastByte) {
    device.set_fault(Fault::short_store);
    upload(1, {1, 2, 3, 4, 5});
    EXPECT_EQ(device.slot(1), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(slot_report(1), (Report{4, 0, 0, 0}));
}

TEST_F(SimDeviceTest, SlotReportOverrideAndDelete) {
    device.set_slot(2, file_of(10));
    device.set_slot_report(4, {0xFFFF, 0x0000, 7, 8});
    EXPECT_EQ(slot_report(4), (Report{0xFFFF, 0x0000, 7, 8})); // an empty slot, reported as overridden
    EXPECT_EQ(slot_report(2), (Report{10, 0, 0, 0}));

    write(reg_remote, 1);
    command(cmd_delete, {2});
    EXPECT_EQ(device.slot(2), std::nullopt);
    EXPECT_EQ(slot_report(2), (Report{0xFFFF, 0xFFFF, 0, 0}));
}

TEST_F(SimDeviceTest, PlayAndStopSetTheStateCode) {
    command(cmd_play, {6});
    EXPECT_EQ(read(reg_state), 1);
    command(cmd_stop);
    EXPECT_EQ(read(reg_state), 0);
}

TEST_F(SimDeviceTest, CommandCodeReadsBackForTheBusyPollsThenZero) {
    device.set_busy_polls(2);
    command(cmd_stop);
    EXPECT_EQ(read(reg_cmd), cmd_stop);
    EXPECT_EQ(read(reg_cmd), cmd_stop);
    EXPECT_EQ(read(reg_cmd), cmd_idle);
    EXPECT_EQ(read(reg_cmd), cmd_idle);

    device.set_fault(Fault::never_idle);
    command(cmd_stop);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(read(reg_cmd), cmd_stop);
}

TEST_F(SimDeviceTest, SaveMovesTheAddressAtOnceAndResetAt200BringsItBack) {
    write(reg_addr, 60); // answered at the old address
    EXPECT_EQ(device.address(), 60);
    std::uint16_t value;
    EXPECT_FALSE(try_read(reg_volume, value));
    to(60);
    write(reg_uartspeed, 2);
    write(reg_masterdev, 1);
    write(reg_cmd, cmd_net_save);
    EXPECT_EQ(read(reg_masterdev), 1);

    to(service_address);
    write(reg_cmd, cmd_net_reset);
    EXPECT_EQ(device.address(), 50);
    to(50);
    EXPECT_EQ(read(reg_addr), 50);
    EXPECT_EQ(read(reg_masterdev), 0);
    EXPECT_EQ(read(reg_uartspeed), 4);
}

TEST_F(SimDeviceTest, AnswersItsAddressAnd200AndLogsOthersUnanswered) {
    device.set_reg(reg_volume, 33);
    EXPECT_EQ(read(reg_volume), 33);
    to(service_address);
    EXPECT_EQ(read(reg_volume), 33);
    to(51);
    std::uint16_t value;
    EXPECT_FALSE(try_read(reg_volume, value));
    EXPECT_EQ(errno, ETIMEDOUT);
    to(0); // broadcast: libmodbus expects no answer to a write
    modbus_write_register(master.get(), reg_volume, 9);
    to(50);
    const std::uint16_t chunk[2] = {0x4241, 0x43};
    EXPECT_EQ(modbus_write_registers(master.get(), reg_data, 2, chunk), 2);
    EXPECT_EQ(read(reg_volume), 33);

    const std::vector<Request> expected = {
        {50, 0x03, reg_volume, {1}}, {200, 0x03, reg_volume, {1}},         {51, 0x03, reg_volume, {1}},
        {0, 0x06, reg_volume, {9}},  {50, 0x10, reg_data, {0x4241, 0x43}}, {50, 0x03, reg_volume, {1}},
    };
    EXPECT_EQ(device.log(), expected);
    EXPECT_EQ(expected[4].text(), "50 10 10 16961 67");
    device.clear_log();
    EXPECT_TRUE(device.log().empty());
}

// A device that runs for days keeps the last log_limit requests, oldest first.
class SimBoundedLogTest : public SimDeviceTest {
protected:
    static Options bounded() {
        Options options;
        options.log_limit = 3;
        return options;
    }
    SimBoundedLogTest() : SimDeviceTest(bounded()) {}
};

TEST_F(SimBoundedLogTest, KeepsTheLastRequests) {
    for (int value = 1; value <= 5; ++value)
        ASSERT_EQ(modbus_write_register(master.get(), reg_volume, value), 1);
    const std::vector<Request> expected = {
        {50, 0x06, reg_volume, {3}}, {50, 0x06, reg_volume, {4}}, {50, 0x06, reg_volume, {5}}};
    EXPECT_EQ(device.log(), expected);
    EXPECT_EQ(device_start_options().log_limit, start_log_limit);
}

// Raw requests (libmodbus adds the CRC) and the exception code each is answered with.
TEST_F(SimDeviceTest, OutOfRangeRequestsGetTheirExceptionCodes) {
    struct Case {
        const char *what;
        Bytes request;
        std::uint8_t exception;
    };
    const Case cases[] = {
        {"unknown function", {50, 0x2B, 0x0E, 0x01, 0x00}, 0x01},
        {"read past the last register", {50, 0x03, 0, 129, 0, 2}, 0x02},
        {"write past the last register", {50, 0x06, 0, 130, 0, 1}, 0x02},
        {"write-multiple past the last register", {50, 0x10, 0, 129, 0, 2, 4, 0, 1, 0, 2}, 0x02},
        {"read of no register", {50, 0x03, 0, 6, 0, 0}, 0x03},
        {"read of 126 registers", {50, 0x03, 0, 0, 0, 126}, 0x03},
        {"write-multiple with a wrong byte count", {50, 0x10, 0, 10, 0, 2, 2, 0, 1}, 0x03},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_GT(modbus_send_raw_request(master.get(), c.request.data(), static_cast<int>(c.request.size())), 0);
        std::uint8_t answer[MODBUS_RTU_MAX_ADU_LENGTH];
        ASSERT_EQ(modbus_receive_confirmation(master.get(), answer), 5) << modbus_strerror(errno);
        EXPECT_EQ(answer[1], c.request[1] | 0x80);
        EXPECT_EQ(answer[2], c.exception);
    }
    EXPECT_EQ(device.log().size(), std::size(cases));
}

TEST_F(SimDeviceTest, DropsABadCrcAndAPartialFrameAndAnswersTheNextRequest) {
    const int fd = modbus_get_socket(master.get());
    device.set_reg(reg_volume, 12);
    const std::uint8_t bad_crc[] = {50, 0x06, 0, 6, 0, 1, 0x12, 0x34};
    ASSERT_EQ(::write(fd, bad_crc, sizeof bad_crc), static_cast<ssize_t>(sizeof bad_crc));
    EXPECT_EQ(read(reg_volume), 12);

    const std::uint8_t partial[] = {50, 0x06, 0};
    ASSERT_EQ(::write(fd, partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // the quiet gap that ends a partial frame
    EXPECT_EQ(read(reg_volume), 12);
    EXPECT_EQ(device.log(), (std::vector<Request>(2, {50, 0x03, reg_volume, {1}})));
}

struct FaultCase {
    const char *name;
    Fault fault;
    int count;
    int good_reads; // reads answered before the first failure
    int error;      // errno of the failing read; 0: any
};

void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class SimFaultTest : public SimDeviceTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SimFaultTest, DoesWhatItSays) {
    const FaultCase &c = GetParam();
    device.set_fault(c.fault, c.count);
    std::uint16_t value;
    for (int i = 0; i < c.good_reads; ++i)
        EXPECT_TRUE(try_read(reg_volume, value)) << "read " << i << ": " << modbus_strerror(errno);
    errno = 0;
    EXPECT_FALSE(try_read(reg_volume, value));
    if (c.error != 0) {
        EXPECT_EQ(errno, c.error) << modbus_strerror(errno);
    }
    EXPECT_EQ(device.log().size(), static_cast<std::size_t>(c.good_reads + 1));

    if (c.fault == Fault::late) {
        // The answer still comes, after the master gave up on it.
        pollfd pfd{modbus_get_socket(master.get()), POLLIN, 0};
        EXPECT_EQ(poll(&pfd, 1, 2000), 1);
    }
    if (c.fault == Fault::vanish_after) {
        EXPECT_FALSE(try_read(reg_volume, value));
        EXPECT_EQ(device.log().size(), static_cast<std::size_t>(c.good_reads + 1)); // no pty, no request
        EXPECT_EQ(::open(device.port().c_str(), O_RDWR | O_NOCTTY), -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SimFaultTest,
                         ::testing::Values(FaultCase{"silent", Fault::silent, 0, 0, ETIMEDOUT},
                                           FaultCase{"exception", Fault::exception, 0, 0, EMBXSFAIL},
                                           FaultCase{"bad_crc", Fault::bad_crc, 0, 0, EMBBADCRC},
                                           FaultCase{"late", Fault::late, 0, 0, ETIMEDOUT},
                                           FaultCase{"silent_after", Fault::silent_after, 2, 2, ETIMEDOUT},
                                           FaultCase{"vanish_after", Fault::vanish_after, 2, 2, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The line's losses are drawn from the seed: the same seed loses the same frames, another seed others. A lost
// request never reaches the device's log; a lost answer does, as the device carried the request out.
TEST(SimLineTest, SeededLossesRepeatAndKeepToTheirKind) {
    struct Outcome {
        std::vector<int> errors;
        std::size_t logged;
    };
    auto run = [](std::uint32_t seed) {
        Options options;
        options.line.seed = seed;
        options.line.lose_request = 0.15;
        options.line.lose_answer = 0.15;
        options.line.garble_answer = 0.15;
        Device device(options);
        Master master = connect_master(device);
        modbus_set_response_timeout(master.get(), 0, 100000);
        Outcome outcome;
        for (int i = 0; i < 40; ++i) {
            std::uint16_t value;
            errno = 0;
            outcome.errors.push_back(modbus_read_registers(master.get(), reg_volume, 1, &value) == 1 ? 0 : errno);
            if (outcome.errors.back() != 0)
                modbus_flush(master.get());
        }
        outcome.logged = device.log().size();
        return outcome;
    };
    const Outcome first = run(7), again = run(7), other = run(8);
    EXPECT_EQ(first.errors, again.errors);
    EXPECT_NE(first.errors, other.errors);
    const auto count = [&](int error) { return std::count(first.errors.begin(), first.errors.end(), error); };
    EXPECT_GT(count(EMBBADCRC), 0);
    EXPECT_GT(count(ETIMEDOUT), 0);
    EXPECT_GT(count(0), 20);
    EXPECT_LT(first.logged, first.errors.size()); // the lost requests
}

TEST_F(SimDeviceTest, VanishClosesThePort) {
    read(reg_volume);
    device.vanish();
    std::uint16_t value;
    EXPECT_FALSE(try_read(reg_volume, value));
    EXPECT_EQ(::open(device.port().c_str(), O_RDWR | O_NOCTTY), -1);
    device.vanish(); // a second time does nothing
}

class SimPacingTest : public SimDeviceTest {
protected:
    SimPacingTest() : SimDeviceTest(paced()) {}
    static Options paced() {
        Options options;
        options.line_speed = 9600;
        return options;
    }
};

TEST_F(SimPacingTest, ExchangesTakeAtLeastTheLineTime) {
    // A one-register read: 8 request bytes, 7 answer bytes, t3.5 between and after, at 10/9600 s a byte.
    const double c = 10.0 / 9600;
    const auto exchange = std::chrono::duration<double>(15 * c + 3.5 * c);
    const auto gap = std::chrono::duration<double>(3.5 * c);

    const auto start = Clock::now();
    read(reg_volume);
    const auto one = Clock::now() - start;
    read(reg_volume);
    const auto two = Clock::now() - start;
    EXPECT_GE(one, exchange);
    EXPECT_GE(two, 2 * exchange + gap);
}

class SimBusTest : public SimDeviceTest {
protected:
    SimBusTest() : SimDeviceTest(bus()) {}
    static Options bus() {
        Options options;
        options.bus = {12, 50, 130};
        return options;
    }
};

TEST_F(SimBusTest, EachDeviceAnswersAtItsOwnAddressWithItsOwnRegisters) {
    device.set_unit_reg(2, reg_volume, 7);
    for (int address : {12, 50, 130}) {
        to(address);
        EXPECT_EQ(read(reg_addr), address);
    }
    to(130);
    write(reg_volume, 9);
    EXPECT_EQ(read(reg_volume), 9);
    to(12);
    EXPECT_EQ(read(reg_volume), 0);
    to(51);
    std::uint16_t value = 0;
    EXPECT_FALSE(try_read(reg_volume, value));
}

TEST_F(SimBusTest, AtTheServiceAddressAllAnswerAndTheLineGarblesThem) {
    to(service_address);
    std::uint16_t value = 0;
    EXPECT_FALSE(try_read(reg_addr, value));
    EXPECT_EQ(errno, EMBBADCRC);
    // Identical answers (the echo of a write) overlap into one clean frame; every device took the write.
    write(reg_masterdev, 1);
    for (int address : {12, 50, 130}) {
        to(address);
        EXPECT_EQ(read(reg_masterdev), 1);
    }
}

// Each unit's working time comes before its answer, on top of the line's wire time; a slow unit holds up
// no other, and two units at one address always collide.
class SimLatencyTest : public SimDeviceTest {
protected:
    SimLatencyTest() : SimDeviceTest(bus()) {}
    static Options bus() {
        Options options;
        options.latency_ms = 40;
        options.bus = {12, 50, 130, 77, 77};
        options.bus_latency_ms = {0, 80, 300};
        return options;
    }
    // How long a read at the address takes to be answered, and whether its answer was whole.
    std::pair<Clock::duration, bool> timed_read(int address) {
        to(address);
        std::uint16_t value = 0;
        const auto start = Clock::now();
        const bool whole = try_read(reg_addr, value);
        return {Clock::now() - start, whole && value == address};
    }
};

TEST_F(SimLatencyTest, EachUnitAnswersAfterItsOwnWorkingTime) {
    modbus_set_response_timeout(master.get(), 1, 0);
    struct Case {
        int address;
        int latency_ms;
    };
    for (const Case &c : {Case{12, 0}, Case{50, 80}, Case{130, 300}}) {
        const auto [took, whole] = timed_read(c.address);
        EXPECT_TRUE(whole) << c.address;
        EXPECT_GE(took, std::chrono::milliseconds(c.latency_ms)) << c.address;
        EXPECT_LT(took, std::chrono::milliseconds(c.latency_ms + 250)) << c.address; // a hang, not a bound
    }
}

TEST_F(SimLatencyTest, ASlowUnitAtWorkHoldsUpNoOther) {
    // 130 is still at work when 12 is asked: 12 answers at once, and 130's answer comes later, unasked.
    modbus_set_response_timeout(master.get(), 0, 50000);
    to(130);
    std::uint16_t value = 0;
    EXPECT_FALSE(try_read(reg_addr, value));
    to(12);
    EXPECT_EQ(read(reg_addr), 12);
    pollfd pfd{modbus_get_socket(master.get()), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 1000), 1);
    std::uint8_t head[2] = {};
    ASSERT_EQ(::read(pfd.fd, head, 2), 2);
    EXPECT_EQ(head[0], 130);
}

TEST_F(SimLatencyTest, TwoUnitsAtOneAddressAlwaysGarble) {
    modbus_set_response_timeout(master.get(), 1, 0);
    for (int round = 0; round < 3; ++round) {
        const auto [took, whole] = timed_read(77);
        EXPECT_FALSE(whole);
        EXPECT_EQ(errno, EMBBADCRC);
        EXPECT_GE(took, std::chrono::milliseconds(40)); // the device-wide latency
    }
}

} // namespace
} // namespace tonalit::sim
