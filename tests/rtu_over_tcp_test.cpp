// RTU frames over TCP: the simulated device behind its transparent serial server (tonalit-sim --rtu-tcp),
// read through the line's TCP transport as the one reader does, framing by content; the line's profiles
// there; the server's one connection at a time; the connect's refusals and their words. The server runs on
// either of the device's lines: its pseudo-terminal, and the socket pair that stands for it on Windows.

#include "embedded_device.h"
#include "frame_table.h"
#include "gateway_connect.h"
#include "idle_gateway.h"
#include "open_failure.h"
#include "port_name.h"
#include "registers.h"
#include "rtu_over_tcp.h"
#include "rtu_tcp_server.h"
#include "sim_device.h"
#include "unused_port.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

namespace tonalit::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The panel's time-out for a whole answer.
constexpr auto answer_timeout = 500ms;

// What came back for a request, read until the frame table says the answer after `skip` bytes is whole.
struct Heard {
    ReadStatus status = ReadStatus::timed_out; // bytes: a whole answer is in
    frame::Bytes bytes;                        // everything read, the skipped bytes too
    int reads = 0;                             // the reads that brought bytes
    frame::Answer answer;                      // decoded, when whole
};

Heard read_answer(Transport &line, const frame::Bytes &request, std::size_t skip = 0,
                  std::chrono::milliseconds timeout = answer_timeout) {
    Heard heard;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        const std::size_t before = heard.bytes.size();
        heard.status = line.read(heard.bytes, deadline);
        if (heard.status != ReadStatus::bytes)
            return heard;
        heard.reads += heard.bytes.size() > before ? 1 : 0;
        if (heard.bytes.size() <= skip)
            continue;
        const auto length = frame::answer_length(heard.bytes.data() + skip, heard.bytes.size() - skip);
        if (!length)
            return heard; // no answer begins there; the caller's assertions show the bytes
        if (*length != 0 && heard.bytes.size() - skip >= *length) {
            heard.answer = frame::decode_answer(request, heard.bytes.data() + skip, *length);
            return heard;
        }
    }
}

std::unique_ptr<Transport> open_line(const sim::RtuTcpServer &server) {
    LineOpen opened = open_rtu_over_tcp(gateway_address(server.port_name()).value());
    EXPECT_EQ(opened.error, 0);
    return std::move(opened.transport);
}

sim::Options device_options(const std::function<void(sim::Options &)> &profile = {}) {
    sim::Options options = sim::device_start_options();
    if (profile)
        profile(options);
    return options;
}

const char *line_name(sim::LineKind kind) { return kind == sim::LineKind::pty ? "pty" : "socket_pair"; }

class RtuOverTcp : public ::testing::TestWithParam<sim::LineKind> {};

INSTANTIATE_TEST_SUITE_P(Lines, RtuOverTcp, ::testing::Values(sim::LineKind::pty, sim::LineKind::socket_pair),
                         [](const ::testing::TestParamInfo<sim::LineKind> &info) { return line_name(info.param); });

TEST_P(RtuOverTcp, ReadsAndWritesTheDevice) {
    sim::Device device(device_options(), GetParam());
    const sim::RtuTcpServer server(device, {});
    EXPECT_EQ(server.port_name(), "rtuovertcp://127.0.0.1:" + std::to_string(server.port()));
    const std::unique_ptr<Transport> line = open_line(server);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->character_time(), 0us);

    const frame::Bytes read = frame::read_request(50, reg_volume, 4);
    ASSERT_TRUE(line->write(read));
    Heard heard = read_answer(*line, read);
    ASSERT_EQ(heard.status, ReadStatus::bytes);
    EXPECT_EQ(heard.answer.kind, frame::Answer::Kind::values);
    EXPECT_EQ(heard.answer.words, (std::vector<std::uint16_t>{12, 0, 25, 0}));

    const frame::Bytes write = frame::write_single_request(50, reg_volume, 7);
    ASSERT_TRUE(line->write(write));
    heard = read_answer(*line, write);
    ASSERT_EQ(heard.status, ReadStatus::bytes);
    EXPECT_EQ(heard.answer.kind, frame::Answer::Kind::values);
    EXPECT_EQ(heard.bytes, write);
    EXPECT_EQ(device.reg(reg_volume), 7);

    // At another address nothing answers, and nothing is left over for the next request.
    const frame::Bytes other = frame::read_request(51, reg_volume, 1);
    ASSERT_TRUE(line->write(other));
    EXPECT_EQ(read_answer(*line, other, 0, 200ms).status, ReadStatus::timed_out);
    const std::vector<sim::Request> log = device.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2].text(), "51 03 6 1");
}

// The device's and the line's profiles reach the TCP client as they reach a master on the terminal.
struct ProfileCase {
    const char *name;
    std::function<void(sim::Options &)> profile;
    std::size_t skip;  // bytes before the answer: an echo, noise
    ReadStatus status; // timed_out: nothing whole came
    frame::Answer::Kind kind = frame::Answer::Kind::values;
};

void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

class RtuOverTcpProfiles : public ::testing::TestWithParam<std::tuple<ProfileCase, sim::LineKind>> {};

TEST_P(RtuOverTcpProfiles, ReachTheClient) {
    const ProfileCase &profile = std::get<0>(GetParam());
    sim::Device device(device_options(profile.profile), std::get<1>(GetParam()));
    const sim::RtuTcpServer server(device, {});
    const std::unique_ptr<Transport> line = open_line(server);
    ASSERT_TRUE(line);
    const frame::Bytes request = frame::read_request(50, reg_volume, 4);
    ASSERT_TRUE(line->write(request));
    const Heard heard = read_answer(*line, request, profile.skip);
    ASSERT_EQ(heard.status, profile.status) << heard.bytes.size() << " bytes";
    if (heard.status == ReadStatus::bytes)
        EXPECT_EQ(heard.answer.kind, profile.kind);
    else
        EXPECT_TRUE(heard.bytes.empty());
    if (profile.skip == request.size()) {
        EXPECT_EQ(frame::Bytes(heard.bytes.begin(), heard.bytes.begin() + 8), request);
    }
    EXPECT_EQ(device.log().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, RtuOverTcpProfiles,
    ::testing::Combine(
        ::testing::Values(
            ProfileCase{"echo", [](sim::Options &o) { o.line.echo = true; }, 8, ReadStatus::bytes},
            ProfileCase{"noise_before", [](sim::Options &o) { o.line.noise_before = 1; }, 1, ReadStatus::bytes},
            ProfileCase{"paced_at_9600", [](sim::Options &o) { o.line_speed = 9600; }, 0, ReadStatus::bytes},
            ProfileCase{"bad_crc", [](sim::Options &o) { o.fault = sim::Fault::bad_crc; }, 0, ReadStatus::bytes,
                        frame::Answer::Kind::bad_crc},
            ProfileCase{"exception", [](sim::Options &o) { o.fault = sim::Fault::exception; }, 0, ReadStatus::bytes,
                        frame::Answer::Kind::exception},
            ProfileCase{"silent", [](sim::Options &o) { o.fault = sim::Fault::silent; }, 0, ReadStatus::timed_out},
            ProfileCase{"late", [](sim::Options &o) { o.fault = sim::Fault::late; }, 0, ReadStatus::timed_out}),
        ::testing::Values(sim::LineKind::pty, sim::LineKind::socket_pair)),
    [](const ::testing::TestParamInfo<std::tuple<ProfileCase, sim::LineKind>> &info) {
        return std::string(std::get<0>(info.param).name) + "_" + line_name(std::get<1>(info.param));
    });

// A device's working time holds the answer back over TCP too: nothing comes early, then the whole answer.
TEST_P(RtuOverTcp, LatencyHoldsTheAnswer) {
    sim::Device device(device_options([](sim::Options &o) { o.latency_ms = 300; }), GetParam());
    const sim::RtuTcpServer server(device, {});
    const std::unique_ptr<Transport> line = open_line(server);
    ASSERT_TRUE(line);
    const frame::Bytes request = frame::read_request(50, reg_volume, 4);
    ASSERT_TRUE(line->write(request));
    frame::Bytes early;
    EXPECT_EQ(line->read(early, Clock::now() + 100ms), ReadStatus::timed_out);
    const Heard heard = read_answer(*line, request, 0, 2s);
    ASSERT_EQ(heard.status, ReadStatus::bytes);
    EXPECT_EQ(heard.answer.kind, frame::Answer::Kind::values);
}

// A converter that splits each answer across TCP segments with gaps of up to 20 ms: the reader that frames
// by content still gets every answer whole, and the pieces really do come apart.
TEST_P(RtuOverTcp, SplitAnswersAreReadWhole) {
    sim::Device device(device_options(), GetParam());
    const sim::RtuTcpServer server(device, {0, 20, 1});
    const std::unique_ptr<Transport> line = open_line(server);
    ASSERT_TRUE(line);
    int split = 0;
    for (int i = 0; i < 10; ++i) {
        const frame::Bytes request = frame::read_request(50, reg_volume, 1 + i % 4);
        ASSERT_TRUE(line->write(request));
        const Heard heard = read_answer(*line, request);
        ASSERT_EQ(heard.status, ReadStatus::bytes) << i;
        EXPECT_EQ(heard.answer.kind, frame::Answer::Kind::values) << i;
        EXPECT_EQ(heard.bytes.size(), frame::read_answer_length(1 + i % 4)) << i;
        EXPECT_LE(heard.reads, 3) << i;
        split += heard.reads > 1 ? 1 : 0;
    }
    EXPECT_GT(split, 0);
}

// Like a transparent serial server: a second client is closed at once and the first one keeps the line;
// once the first has gone, the next is served.
TEST_P(RtuOverTcp, OneConnectionAtATime) {
    sim::Device device(device_options(), GetParam());
    const sim::RtuTcpServer server(device, {});
    std::unique_ptr<Transport> first = open_line(server);
    ASSERT_TRUE(first);
    const frame::Bytes request = frame::read_request(50, reg_volume, 1);
    ASSERT_TRUE(first->write(request));
    ASSERT_EQ(read_answer(*first, request).status, ReadStatus::bytes);

    const std::unique_ptr<Transport> second = open_line(server);
    ASSERT_TRUE(second);
    frame::Bytes nothing;
    EXPECT_EQ(second->read(nothing, Clock::now() + 2s), ReadStatus::gone);
    EXPECT_TRUE(nothing.empty());

    ASSERT_TRUE(first->write(request));
    EXPECT_EQ(read_answer(*first, request).status, ReadStatus::bytes);
    first.reset();

    const std::unique_ptr<Transport> third = open_line(server);
    ASSERT_TRUE(third);
    ASSERT_TRUE(third->write(request));
    EXPECT_EQ(read_answer(*third, request).status, ReadStatus::bytes);
    EXPECT_EQ(device.log().size(), 3u);
}

// The device's port vanishing is the connection closing, not a silence; later connects are refused.
TEST_P(RtuOverTcp, AVanishedPortClosesTheConnection) {
    sim::Device device(device_options(), GetParam());
    const sim::RtuTcpServer server(device, {});
    const std::unique_ptr<Transport> line = open_line(server);
    ASSERT_TRUE(line);
    device.vanish();
    frame::Bytes nothing;
    EXPECT_EQ(line->read(nothing, Clock::now() + 2s), ReadStatus::gone);
    EXPECT_NE(line->error(), 0);
    EXPECT_EQ(open_rtu_over_tcp(gateway_address(server.port_name()).value()).error, ECONNREFUSED);
}

// A socket pair's other end goes to one server: a second is refused before it listens, and the first serves on.
TEST(RtuOverTcp, ASocketPairServesOneServer) {
    sim::Device device(device_options(), sim::LineKind::socket_pair);
    EXPECT_TRUE(device.port().empty());
    const sim::RtuTcpServer server(device, {});
    EXPECT_THROW(sim::RtuTcpServer(device, {}), std::system_error);
    const std::unique_ptr<Transport> line = open_line(server);
    ASSERT_TRUE(line);
    const frame::Bytes request = frame::read_request(50, reg_volume, 1);
    ASSERT_TRUE(line->write(request));
    EXPECT_EQ(read_answer(*line, request).status, ReadStatus::bytes);
}

// --- the embedded device of --simulate ----------------------------------------------------------

// Each kind names the port the panel opens: the terminal's path, or the server's rtuovertcp:// name at the
// port the system picked; the device behind it starts as on the bench.
TEST(EmbeddedDevice, EachKindIsReachedByItsPortName) {
    const sim::EmbeddedDevice pty(sim::EmbeddedDevice::Kind::pty);
    EXPECT_EQ(pty.port().rfind("/dev/pts/", 0), 0u) << pty.port();

    sim::EmbeddedDevice tcp(sim::EmbeddedDevice::Kind::rtu_tcp);
    const std::optional<GatewayAddress> address = gateway_address(tcp.port());
    ASSERT_TRUE(address) << tcp.port();
    EXPECT_EQ(tcp.port(), "rtuovertcp://127.0.0.1:" + std::to_string(address->port));
    EXPECT_NE(address->port, 0);
    LineOpen opened = open_rtu_over_tcp(*address);
    ASSERT_TRUE(opened.transport);
    const frame::Bytes request = frame::read_request(50, reg_volume, 4);
    ASSERT_TRUE(opened.transport->write(request));
    const Heard heard = read_answer(*opened.transport, request);
    ASSERT_EQ(heard.status, ReadStatus::bytes);
    EXPECT_EQ(heard.answer.words, (std::vector<std::uint16_t>{12, 0, 25, 0}));
    EXPECT_EQ(tcp.device().log().size(), 1u);
}

// The program's end while a client waits for a late answer: the server and the device stop at once, the
// client is told the connection closed, and the port is given back.
TEST(EmbeddedDevice, EndsWhileAnAnswerIsHeld) {
    auto options = device_options([](sim::Options &o) {
        o.fault = sim::Fault::late;
        o.late_ms = 20000;
    });
    auto embedded = std::make_unique<sim::EmbeddedDevice>(sim::EmbeddedDevice::Kind::rtu_tcp, options);
    const GatewayAddress address = gateway_address(embedded->port()).value();
    LineOpen opened = open_rtu_over_tcp(address);
    ASSERT_TRUE(opened.transport);
    const frame::Bytes request = frame::read_request(50, reg_volume, 1);
    ASSERT_TRUE(opened.transport->write(request));
    const Clock::time_point start = Clock::now();
    while (embedded->device().log().empty() && Clock::now() - start < 5s)
        std::this_thread::sleep_for(1ms);
    embedded.reset();
    EXPECT_LT(Clock::now() - start, 10s); // a hang, not a duration
    frame::Bytes nothing;
    EXPECT_EQ(opened.transport->read(nothing, Clock::now() + 2s), ReadStatus::gone);
    EXPECT_EQ(open_rtu_over_tcp(address).error, ECONNREFUSED);
}

// --- the connect's refusals -------------------------------------------------------------------

LineOpen open_named(const std::string &name, std::chrono::milliseconds timeout = gateway_connect_timeout,
                          const ConnectGate &gate = {}) {
    return open_rtu_over_tcp(gateway_address(name).value(), gate, timeout);
}

TEST(RtuOverTcpRefusals, EachSaysWhatFailed) {
    const UnusedPort unused;
    const std::string refused = "rtuovertcp://127.0.0.1:" + std::to_string(unused.port());
    LineOpen opened = open_named(refused);
    EXPECT_FALSE(opened.transport);
    EXPECT_EQ(opened.error, ECONNREFUSED);
    EXPECT_EQ(open_failure(refused, opened.error).detail,
              "Преобразователь " + refused + " отказал в соединении: на порту " + std::to_string(unused.port()) +
                  " нет сервера последовательного порта.");
    EXPECT_FALSE(open_failure(refused, opened.error).name_refused);

    const std::string unknown = "rtuovertcp://no-such-converter.invalid:4001";
    opened = open_named(unknown);
    EXPECT_FALSE(opened.transport);
    EXPECT_EQ(opened.error, open_error_host_unknown);
    EXPECT_EQ(open_failure(unknown, opened.error).detail,
              "Преобразователь " + unknown +
                  " не найден: имя «no-such-converter.invalid» не удаётся преобразовать в сетевой адрес.");

    const sim::IdleGateway idle(sim::IdleGateway::Queue::full);
    const std::string silent = "rtuovertcp://127.0.0.1:" + std::to_string(idle.port());
    opened = open_named(silent, 300ms);
    EXPECT_FALSE(opened.transport);
    EXPECT_EQ(opened.error, ETIMEDOUT);
    EXPECT_EQ(open_failure(silent, opened.error).detail,
              "Преобразователь " + silent + " не отвечает: соединение не установлено за 3 с.");
}

// An address of the IPv6 discard prefix (100::/64), which no machine has: unreachable where the system or a
// router knows there is no route (ENETUNREACH with no IPv6 route at all), timed out where the packets go out
// unanswered. Either way the connect ends and the line says which. (TEST-NET-1 would not do everywhere: on
// some machines 192.0.2.1 is the router itself, which refuses.)
TEST(RtuOverTcpRefusals, NoRoute) {
    const std::string name = "rtuovertcp://[100::1]:4001";
    const LineOpen opened = open_named(name, 300ms);
    EXPECT_FALSE(opened.transport);
    EXPECT_TRUE(opened.error == ETIMEDOUT || opened.error == EHOSTUNREACH || opened.error == ENETUNREACH)
        << std::strerror(opened.error);
    EXPECT_EQ(open_failure(name, opened.error).detail,
              "Преобразователь " + name +
                  (opened.error == ETIMEDOUT ? " не отвечает: соединение не установлено за 3 с."
                                             : " недоступен: нет пути к нему по сети."));
}

// The operator's disconnect while the connect waits ends it at once, with nothing left open.
TEST(RtuOverTcpRefusals, TheGateEndsTheConnect) {
    const sim::IdleGateway idle(sim::IdleGateway::Queue::full);
    const Clock::time_point closing = Clock::now() + 100ms;
    const LineOpen opened = open_named("rtuovertcp://127.0.0.1:" + std::to_string(idle.port()), 10s,
                                             [closing] { return Clock::now() < closing; });
    EXPECT_FALSE(opened.transport);
    EXPECT_EQ(opened.error, ECANCELED);
}

} // namespace
} // namespace tonalit::test
