// The Windows serial port and the Windows port list, run under Wine against the Linux tonalit-sim:
//   tests/wine/serial_port_windows_test.sh
// builds this program in build-windows/ (scripts/build-windows configures it; the Linux tonalit-sim from
// scripts/build --short --target tonalit-sim build) and runs it with run-wine-tests, COM5 and COM12 mapped to
// tonalit-sims at address 50, COM6 to one that vanishes at its second request, COM7 to a folder, COM8 to a
// regular file and COM4 to /dev/null; COM9 is not mapped. scripts/test-windows runs it with the other Wine tests.
// Wine does not keep a port to its first opener (share mode 0 is not enforced there), so "held by another
// program" is a case of the error table, not an open.

#include "frame_table.h"
#include "port_name.h"
#include "serial_port_windows.h"
#include "system_ports_windows.h"
#include "wide_text.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace tonalit::test {
namespace {

using namespace std::chrono_literals;
using Clock = Transport::Clock;

constexpr int sim_address = 50;
constexpr int nobody = 51;

std::unique_ptr<Transport> open_com(const std::string &com, int speed = 115200, Rs485Settings rs485 = {}) {
    LineOpen opened = open_serial_port(system_port_name(com, PortPlatform::windows), speed, rs485);
    EXPECT_EQ(opened.error, 0) << com;
    return std::move(opened.transport);
}

// Reads until the whole answer to the request is in, or the deadline; the bytes and the last read's status.
struct Answered {
    LineBytes bytes;
    ReadStatus status = ReadStatus::timed_out;
};
Answered read_answer(Transport &line, Clock::time_point deadline) {
    Answered answer;
    for (;;) {
        answer.status = line.read(answer.bytes, deadline);
        if (answer.status != ReadStatus::bytes)
            return answer;
        const auto length = frame::answer_length(answer.bytes.data(), answer.bytes.size());
        if (!length || (*length > 0 && answer.bytes.size() >= *length))
            return answer;
    }
}

TEST(SerialPortWindows, AnswersAReadOfTenRegisters) {
    auto line = open_com("COM5");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->character_time(), 86us);
    const auto request = frame::read_request(sim_address, 0, 10);
    std::vector<double> times_ms;
    for (int round = 0; round < 50; ++round) {
        const auto start = Clock::now();
        ASSERT_TRUE(line->write(request));
        const Answered answer = read_answer(*line, start + 1s);
        times_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ASSERT_EQ(answer.status, ReadStatus::bytes) << "round " << round;
        ASSERT_EQ(answer.bytes.size(), frame::read_answer_length(10)) << "round " << round;
        const frame::Answer decoded = frame::decode_answer(request, answer.bytes.data(), answer.bytes.size());
        ASSERT_EQ(decoded.kind, frame::Answer::Kind::values) << "round " << round;
        EXPECT_EQ(decoded.words.size(), 10u);
    }
    std::sort(times_ms.begin(), times_ms.end());
    std::printf("answer time per exchange (50 reads of 10 registers): median %.2f ms, min %.2f, max %.2f\n",
                times_ms[times_ms.size() / 2], times_ms.front(), times_ms.back());
    EXPECT_EQ(line->error(), 0);
}

// "COM12" opens \\.\COM12: the plain name would reach only COM1 to COM9.
TEST(SerialPortWindows, APortAboveNineOpensByItsDeviceName) {
    EXPECT_EQ(system_port_name("COM12", PortPlatform::windows), "\\\\.\\COM12");
    auto line = open_com("COM12");
    ASSERT_TRUE(line);
    const auto request = frame::read_request(sim_address, 0, 1);
    ASSERT_TRUE(line->write(request));
    const Answered answer = read_answer(*line, Clock::now() + 1s);
    ASSERT_EQ(answer.status, ReadStatus::bytes);
    EXPECT_EQ(frame::decode_answer(request, answer.bytes.data(), answer.bytes.size()).kind,
              frame::Answer::Kind::values);
}

// A read waits for its deadline and no longer, whatever the deadline: the timeouts are set per read.
TEST(SerialPortWindows, NobodyAnsweringTimesOutAtTheDeadline) {
    auto line = open_com("COM5");
    ASSERT_TRUE(line);
    std::vector<double> late_ms;
    for (const auto wait :
         {std::chrono::microseconds(300), std::chrono::microseconds(20ms), std::chrono::microseconds(150ms)}) {
        ASSERT_TRUE(line->write(frame::read_request(nobody, 0, 1)));
        LineBytes bytes;
        const auto start = Clock::now();
        const auto deadline = start + wait;
        EXPECT_EQ(line->read(bytes, deadline), ReadStatus::timed_out) << wait.count() << " us";
        const auto end = Clock::now();
        EXPECT_GE(end, deadline) << "returned before its deadline of " << wait.count() << " us";
        EXPECT_LT(end - deadline, 250ms) << "a read of " << wait.count() << " us";
        EXPECT_TRUE(bytes.empty());
        late_ms.push_back(std::chrono::duration<double, std::milli>(end - deadline).count());
    }
    std::printf("a silent read's end after its deadline of 0.3, 20 and 150 ms: %.2f, %.2f, %.2f ms\n", late_ms[0],
                late_ms[1], late_ms[2]);
}

// A deadline already past takes what waits, at once: the answer that came meanwhile, or nothing.
TEST(SerialPortWindows, APastDeadlineTakesWhatWaits) {
    auto line = open_com("COM5");
    ASSERT_TRUE(line);
    LineBytes bytes;
    auto start = Clock::now();
    EXPECT_EQ(line->read(bytes, start - 1ms), ReadStatus::timed_out);
    EXPECT_LT(Clock::now() - start, 100ms);

    const auto request = frame::read_request(sim_address, 0, 3);
    ASSERT_TRUE(line->write(request));
    std::this_thread::sleep_for(100ms);
    start = Clock::now();
    ASSERT_EQ(line->read(bytes, start), ReadStatus::bytes);
    EXPECT_LT(Clock::now() - start, 100ms);
    ASSERT_EQ(bytes.size(), frame::read_answer_length(3));
    EXPECT_EQ(frame::decode_answer(request, bytes.data(), bytes.size()).kind, frame::Answer::Kind::values);
}

// What came in before the open belongs to no request of the panel's: the open drops it.
TEST(SerialPortWindows, TheOpenDropsAnAnswerLeftWaiting) {
    {
        auto first = open_com("COM5");
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->write(frame::read_request(sim_address, 0, 1)));
        std::this_thread::sleep_for(100ms); // the answer waits unread when the port closes
    }
    auto line = open_com("COM5");
    ASSERT_TRUE(line);
    LineBytes bytes;
    EXPECT_EQ(line->read(bytes, Clock::now() + 50ms), ReadStatus::timed_out);
    EXPECT_TRUE(bytes.empty());
}

TEST(SerialPortWindows, NoRs485ModeAndNoLatencyTimer) {
    auto line = open_com("COM5", 115200, Rs485Settings{true, 1, 1});
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rs485_state(), Rs485State::unsupported);
    EXPECT_NE(line->rs485_error(), 0);
    EXPECT_EQ(line->low_latency(), LowLatency::unsupported);
    EXPECT_EQ(line->adapter_latency_ms(), std::nullopt);
    line.reset();
    const auto plain = open_com("COM5");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->rs485_state(), Rs485State::off);
}

TEST(SerialPortWindows, SpeedsTheLineDoesNotKnowOpenAt9600) {
    EXPECT_EQ(serial_line_speed(14400), 9600);
    EXPECT_EQ(serial_line_speed(0), 9600);
    EXPECT_EQ(serial_line_speed(57600), 57600);
    auto line = open_com("COM5", 14400);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->character_time(), 1041us);
}

// The sim closes its pseudo-terminal at the second request: the read waiting for its answer ends at once.
TEST(SerialPortWindows, APortThatVanishesMidReadIsGone) {
    auto line = open_com("COM6");
    ASSERT_TRUE(line);
    const auto request = frame::read_request(sim_address, 0, 1);
    ASSERT_TRUE(line->write(request));
    ASSERT_EQ(read_answer(*line, Clock::now() + 1s).status, ReadStatus::bytes);
    ASSERT_TRUE(line->write(request));
    const auto start = Clock::now();
    LineBytes bytes;
    ReadStatus status = line->read(bytes, start + 5s);
    EXPECT_EQ(status, ReadStatus::gone);
    EXPECT_LT(Clock::now() - start, 3s) << "the vanished port was waited on";
    EXPECT_NE(line->error(), 0);
    EXPECT_EQ(line->read(bytes, Clock::now() + 100ms), ReadStatus::gone);
    EXPECT_FALSE(line->write(request));
    line.reset();
    // Its name now leads nowhere.
    EXPECT_EQ(open_serial_port(system_port_name("COM6", PortPlatform::windows), 115200, {}).error, ENOENT);
}

struct OpenCase {
    const char *name; // as typed
    int error;
};
void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenFailureOnWine : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFailureOnWine, GivesTheErrnoThePosixPortGives) {
    const LineOpen opened = open_serial_port(system_port_name(GetParam().name, PortPlatform::windows), 9600, {});
    EXPECT_EQ(opened.error, GetParam().error);
    EXPECT_FALSE(opened.transport);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenFailureOnWine,
                         ::testing::Values(OpenCase{"COM9", ENOENT},       // not mapped
                                           OpenCase{"COM7", ENOTTY},       // a folder: access denied, as when busy
                                           OpenCase{"COM8", ENOTTY},       // a regular file opens; no line state
                                           OpenCase{"COM4", ENOTTY},       // /dev/null
                                           OpenCase{"\\\\.\\NUL", ENOTTY}, // Windows' own null device
                                           OpenCase{"", ENOENT},           // nothing to open
                                           OpenCase{"COM\xff", ENOENT}));  // no UTF-8

// A folder named in Cyrillic is found as a folder: the path goes to the system in UTF-16, not the ANSI code
// page, which would make it a missing file.
TEST(SerialPortWindows, AUtf8PathReachesTheSystemWhole) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring folder = std::wstring(temp) + L"\u043f\u0430\u043f\u043a\u0430-\u043f\u043e\u0440\u0442";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::string utf8 = utf8_from_wide(folder);
    EXPECT_EQ(open_serial_port(utf8, 9600, {}).error, ENOTTY) << utf8;
    EXPECT_EQ(open_serial_port(utf8 + "\\\xd0\xbd\xd0\xb5\xd1\x82", 9600, {}).error, ENOENT);
    RemoveDirectoryW(folder.c_str());
}

struct ErrorCase {
    unsigned long system_error;
    bool is_folder;
    int open_errno;
};
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << c.system_error << (c.is_folder ? " (folder)" : ""); }

class OpenErrorTable : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OpenErrorTable, MapsTheSystemsCode) {
    EXPECT_EQ(open_error_errno(GetParam().system_error, GetParam().is_folder), GetParam().open_errno);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenErrorTable,
    ::testing::Values(ErrorCase{ERROR_FILE_NOT_FOUND, false, ENOENT}, ErrorCase{ERROR_PATH_NOT_FOUND, false, ENOENT},
                      ErrorCase{ERROR_ACCESS_DENIED, false, EBUSY}, // held by another program
                      ErrorCase{ERROR_ACCESS_DENIED, true, ENOTTY}, // a folder
                      ErrorCase{ERROR_SHARING_VIOLATION, false, EBUSY}, ErrorCase{ERROR_INVALID_HANDLE, false, ENOTTY},
                      ErrorCase{ERROR_INVALID_FUNCTION, false, ENOTTY}, ErrorCase{ERROR_DEVICE_REMOVED, false, ENODEV},
                      ErrorCase{ERROR_INVALID_PARAMETER, false, EIO}));

// Every way a read of a working port can fail ends the line; none of them reads as "no error".
TEST(SerialPortWindows, ReadErrorsMeanThePortIsGone) {
    for (const unsigned long code : {ERROR_NOT_READY, ERROR_OPERATION_ABORTED, ERROR_DEVICE_REMOVED, ERROR_BAD_COMMAND,
                                     ERROR_GEN_FAILURE, ERROR_INVALID_HANDLE})
        EXPECT_NE(io_error_errno(code), 0) << code;
    EXPECT_EQ(io_error_errno(ERROR_DEVICE_REMOVED), ENODEV);
}

// Under Wine the Ports class may list the mapped ports or nothing; what it lists opens under its name.
TEST(SystemPortsWindows, ListsComPortsWithTheirPaths) {
    const std::vector<SystemPort> ports = system_ports_windows();
    std::printf("the system's ports: %zu\n", ports.size());
    for (const SystemPort &port : ports) {
        std::printf("  %s at %s: \"%s\", \"%s\"\n", port.name.c_str(), port.location.c_str(), port.description.c_str(),
                    port.manufacturer.c_str());
        EXPECT_EQ(port.name.compare(0, 3, "COM"), 0) << port.name;
        EXPECT_EQ(port.location, system_port_name(port.name, PortPlatform::windows));
    }
}

} // namespace
} // namespace tonalit::test
