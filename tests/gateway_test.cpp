// Devices behind a Modbus TCP gateway: the gateway's port name, the refusals of a connect that cannot
// reach it, the panel's operations over the simulated device's TCP server, late answers there, an outside
// Modbus TCP client (mbpoll) reading the device through tonalit-sim --tcp, and tonalit-sim --rtu-tcp.

#include "commands.h"
#include "connection.h"
#include "device_search.h"
#include "frame_table.h"
#include "gateway_connect.h"
#include "idle_gateway.h"
#include "link.h"
#include "network_settings.h"
#include "open_failure.h"
#include "port_name.h"
#include "recording_views.h"
#include "registers.h"
#include "rtu_over_tcp.h"
#include "rtu_tcp_server.h"
#include "sim_device.h"
#include "slot_list.h"
#include "status_poll.h"
#include "tcp_server.h"
#include "unused_port.h"
#include "upload.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace tonalit::test {
namespace {

struct GatewayNameCase {
    const char *typed;
    const char *shown; // GatewayAddress::text(), or nullptr when the name is refused
    PortNameFault fault = PortNameFault::none;
};

class GatewayNames : public ::testing::TestWithParam<GatewayNameCase> {};

TEST_P(GatewayNames, ParseOrRefuse) {
    const auto gateway = gateway_address(GetParam().typed);
    EXPECT_EQ(port_name_fault(GetParam().typed), GetParam().fault);
    EXPECT_EQ(GetParam().fault == PortNameFault::none, GetParam().shown != nullptr);
    if (GetParam().shown == nullptr)
        EXPECT_FALSE(gateway.has_value());
    else
        EXPECT_EQ(gateway.value().text(), GetParam().shown);
}

constexpr auto no_host = PortNameFault::gateway_no_host;
constexpr auto bad_host = PortNameFault::gateway_bad_host;
constexpr auto bad_port = PortNameFault::gateway_bad_port;

INSTANTIATE_TEST_SUITE_P(
    Names, GatewayNames,
    ::testing::Values(
        GatewayNameCase{"tcp://127.0.0.1", "tcp://127.0.0.1:502"},
        GatewayNameCase{"tcp://192.168.100.200:1502", "tcp://192.168.100.200:1502"},
        GatewayNameCase{"TCP://gw-3.site.example:502", "tcp://gw-3.site.example:502"},
        GatewayNameCase{"tcp://[::1]:503", "tcp://[::1]:503"},
        GatewayNameCase{"tcp://[fe80::1]", "tcp://[fe80::1]:502"}, GatewayNameCase{"tcp://", nullptr, no_host},
        GatewayNameCase{"tcp://:502", nullptr, no_host}, GatewayNameCase{"tcp://[]:502", nullptr, no_host},
        GatewayNameCase{"tcp://gw:", nullptr, bad_port}, GatewayNameCase{"tcp://gw:0", nullptr, bad_port},
        GatewayNameCase{"tcp://gw:65536", nullptr, bad_port}, GatewayNameCase{"tcp://gw:5o2", nullptr, bad_port},
        GatewayNameCase{"tcp://gw:0502", nullptr, bad_port}, GatewayNameCase{"tcp://gw:502/x", nullptr, bad_port},
        GatewayNameCase{"tcp://g w", nullptr, bad_host},
        GatewayNameCase{"tcp://[::1", nullptr, PortNameFault::gateway_unclosed},
        GatewayNameCase{"tcp://[gw]:502", nullptr, bad_host}, GatewayNameCase{"tcp://::1", nullptr, bad_host},
        GatewayNameCase{"tcp://[::1]x", nullptr, bad_host},
        // A transparent serial server: the same reading, but the port is required.
        GatewayNameCase{"rtuovertcp://127.0.0.1:4001", "rtuovertcp://127.0.0.1:4001"},
        GatewayNameCase{"RtuOverTcp://conv-2.site.example:502", "rtuovertcp://conv-2.site.example:502"},
        GatewayNameCase{"rtuovertcp://[fe80::1]:4001", "rtuovertcp://[fe80::1]:4001"},
        GatewayNameCase{"rtuovertcp://127.0.0.1", nullptr, PortNameFault::gateway_no_port},
        GatewayNameCase{"rtuovertcp://[::1]", nullptr, PortNameFault::gateway_no_port},
        GatewayNameCase{"rtuovertcp://", nullptr, no_host}, GatewayNameCase{"rtuovertcp://:4001", nullptr, no_host},
        GatewayNameCase{"rtuovertcp://conv:", nullptr, bad_port},
        GatewayNameCase{"rtuovertcp://conv:65536", nullptr, bad_port},
        GatewayNameCase{"rtuovertcp://c v:4001", nullptr, bad_host},
        GatewayNameCase{"rtuovertcp://::1:4001", nullptr, bad_host},
        GatewayNameCase{"rtuovertcp://[::1:4001", nullptr, PortNameFault::gateway_unclosed}));

// Each scheme is known by its own prefix: a Modbus TCP gateway's name never opens as RTU frames, nor the reverse.
TEST(GatewayNames, SchemeOfTheName) {
    EXPECT_EQ(gateway_address("tcp://conv:4001").value().scheme, NetworkScheme::modbus_tcp);
    EXPECT_EQ(gateway_address("RTUOVERTCP://conv:4001").value().scheme, NetworkScheme::rtu_over_tcp);
    EXPECT_TRUE(names_rtu_over_tcp("rtuovertcp://conv"));
    EXPECT_FALSE(names_gateway("rtuovertcp://conv:4001"));
    EXPECT_FALSE(names_rtu_over_tcp("tcp://conv:4001"));
    EXPECT_FALSE(names_rtu_over_tcp("rtuovertcp:/conv:4001"));
    EXPECT_EQ(port_name_fault("/dev/rtuovertcp"), PortNameFault::none); // a path like any other
}

TEST(GatewayNames, SerialNamesKeepTheirOwnRule) {
    EXPECT_FALSE(names_gateway("/dev/ttyUSB0"));
    EXPECT_FALSE(gateway_address("COM2").has_value());
    EXPECT_EQ(port_name_fault("/dev/tcp_adapter_x"), PortNameFault::none); // not a gateway's name
}

// A connect to a gateway that cannot be reached: the outcome, and the second line of the box.
ConnectOutcome connect_to(const std::string &port) {
    PanelState state;
    return connect(state, {port, "115200", "50"});
}

TEST(GatewayRefusals, HostThatDoesNotResolve) {
    const ConnectOutcome outcome = connect_to("tcp://no-such-gateway.invalid");
    ASSERT_EQ(outcome.result, ConnectResult::open_failed);
    EXPECT_EQ(open_failure("tcp://no-such-gateway.invalid", outcome.open_errno).detail,
              "Шлюз tcp://no-such-gateway.invalid:502 не найден: имя «no-such-gateway.invalid» не удаётся "
              "преобразовать в сетевой адрес.");
}

TEST(GatewayRefusals, RefusedConnection) {
    const UnusedPort unused;
    const std::string name = "tcp://127.0.0.1:" + std::to_string(unused.port());
    const ConnectOutcome outcome = connect_to(name);
    ASSERT_EQ(outcome.result, ConnectResult::open_failed);
    EXPECT_EQ(outcome.open_errno, ECONNREFUSED);
    EXPECT_EQ(open_failure(name, outcome.open_errno).detail, "Шлюз " + name + " отказал в соединении: на порту " +
                                                                 std::to_string(unused.port()) +
                                                                 " нет службы Modbus TCP.");
}

TEST(GatewayRefusals, GatewayThatDoesNotAnswer) {
    const sim::IdleGateway gateway(sim::IdleGateway::Queue::full);
    const std::string name = gateway.port_name();
    const auto start = std::chrono::steady_clock::now();
    const ConnectOutcome outcome = connect_to(name);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(outcome.result, ConnectResult::open_failed);
    EXPECT_EQ(outcome.open_errno, ETIMEDOUT);
    EXPECT_EQ(open_failure(name, outcome.open_errno).detail,
              "Шлюз " + name + " не отвечает: соединение не установлено за 3 с.");
    EXPECT_LT(waited, std::chrono::seconds(10)); // reported, not waited on
}

// A name server that answers only when the test lets it: each look-up waits for the release, then gives
// 127.0.0.1 for the port.
struct HeldResolver {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int ended = 0; // look-ups answered
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    HostResolver resolver() const {
        return [shared = shared](const std::string &, int port) {
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->changed.wait(lock, [&] { return shared->released; });
            ++shared->ended;
            shared->changed.notify_all();
            return resolve_host("127.0.0.1", port);
        };
    }
    void release() const {
        const std::lock_guard<std::mutex> lock(shared->mutex);
        shared->released = true;
        shared->changed.notify_all();
    }
    bool wait_ended(int count) const {
        std::unique_lock<std::mutex> lock(shared->mutex);
        return shared->changed.wait_for(lock, std::chrono::seconds(10), [&] { return shared->ended >= count; });
    }
};

// A gate that closes `after` from its making, as the operator's disconnect would.
ConnectGate closing_after(std::chrono::milliseconds after) {
    const auto until = std::chrono::steady_clock::now() + after;
    return [until] { return std::chrono::steady_clock::now() < until; };
}

// A name is looked up on a thread of its own: a look-up that hangs gives way to the gate, and its late
// result is dropped; one that answers goes on to the connect.
TEST(GatewayGate, LookUpGivesWayToTheGate) {
    sim::Device device;
    const sim::TcpServer server(device);
    const GatewayAddress gateway{"gateway.test", server.port()};
    const HeldResolver hanging;
    const auto start = std::chrono::steady_clock::now();
    const GatewayConnection left = connect_gateway(gateway, gateway_connect_timeout,
                                                   closing_after(std::chrono::milliseconds(100)), hanging.resolver());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)); // not held by the look-up
    EXPECT_EQ(left.error, ECANCELED);
    EXPECT_EQ(left.fd, -1);
    hanging.release();
    EXPECT_TRUE(hanging.wait_ended(1)); // the sanitizer build sees its result freed, not leaked

    const HeldResolver answering;
    answering.release();
    const GatewayConnection reached = connect_gateway(gateway, gateway_connect_timeout, {}, answering.resolver());
    EXPECT_EQ(reached.error, 0);
    EXPECT_GE(reached.fd, 0);
    ::close(reached.fd);
}

// A connect waiting for a gateway that does not answer ends when the gate closes, not after its time-out; a
// closed gate lets no connect out at all.
TEST(GatewayGate, ConnectGivesWayToTheGate) {
    const sim::IdleGateway silent(sim::IdleGateway::Queue::full);
    const auto start = std::chrono::steady_clock::now();
    const GatewayConnection left = connect_gateway({"127.0.0.1", silent.port()}, gateway_connect_timeout,
                                                   closing_after(std::chrono::milliseconds(100)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(left.error, ECANCELED);
    EXPECT_EQ(left.fd, -1);

    sim::IdleGateway listening(sim::IdleGateway::Queue::room);
    Link link;
    link.set_request_gate([] { return false; });
    EXPECT_EQ(link.open(listening.port_name(), 115200, 50), OpenResult::open_failed);
    EXPECT_EQ(link.open_errno(), ECANCELED);
    EXPECT_EQ(listening.take_connections(), 0);
    link.set_request_gate({});
    ASSERT_EQ(link.open(listening.port_name(), 115200, 50), OpenResult::opened);
    EXPECT_EQ(listening.take_connections(), 1);
}

using NullListView = support::RecordingViews;
using NullUploadView = support::RecordingViews;

// The simulated device behind its TCP server, and the panel connected to it through the gateway's name.
class OverTcp : public ::testing::Test {
protected:
    OverTcp() : device(options()), server(device) {}
    static sim::Options options() {
        sim::Options o;
        o.volume = 11;
        o.temperature = 22;
        o.state = 3;
        o.late_ms = 900; // past the link's time-out and the drain after it
        return o;
    }
    void SetUp() override {
        const ConnectOutcome outcome = connect(state, {server.port_name(), "9600", "50"});
        ASSERT_EQ(outcome.result, ConnectResult::connected);
        ASSERT_TRUE(state.link.over_tcp());
        device.clear_log();
    }
    std::vector<sim::Request> take_log() {
        auto log = device.log();
        device.clear_log();
        return log;
    }

    sim::Device device;
    sim::TcpServer server;
    PanelState state;
};

TEST_F(OverTcp, OperationsWorkAsOnTheLine) {
    const auto status = poll_status(state);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->volume, "Громкость: 11");
    EXPECT_EQ(status->temperature, "Температура: 22");

    ASSERT_TRUE(play(state, 2).sent());
    EXPECT_EQ(device.reg(reg_state), 1);
    stop(state);
    EXPECT_EQ(device.reg(reg_state), 0);

    char path[] = "/tmp/gateway_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> file(1000);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(i * 13 + 5);
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ::close(fd);
    NullUploadView view;
    NullListView list;
    const UploadResult result = upload(state, path, 4, view, list, [] {});
    std::remove(path);
    EXPECT_EQ(result.end, UploadEnd::finished);
    EXPECT_EQ(result.verification, Verification::matched);
    EXPECT_EQ(device.slot(4), file);
    ASSERT_EQ(list.rows.size(), static_cast<std::size_t>(slot_count));
    EXPECT_TRUE(view.texts.empty() && list.texts.empty());

    // The reset goes to the service address as the unit id, and the link comes back to the device's.
    device.clear_log();
    reset(state);
    const auto log = take_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().address, service_address);
    EXPECT_EQ(state.link.slave(), 50);
}

TEST_F(OverTcp, LateAnswerIsNeverTakenForTheNextOne) {
    // The device answers the first read 0.9 s late: after the link's time-out and drain, while the next
    // read waits. The library refuses it by its transaction id, so no read returns another's value.
    device.set_fault(sim::Fault::late);
    std::uint16_t value = 0;
    EXPECT_FALSE(state.link.read_register(reg_volume, value));
    device.set_fault(sim::Fault::none);
    int answered = 0;
    for (int i = 0; i < 3; ++i) {
        value = 0;
        if (state.link.read_register(reg_temp, value)) {
            ++answered;
            EXPECT_EQ(value, 22);
        }
    }
    EXPECT_GE(answered, 2);
    const auto log = take_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].first_register, reg_volume); // the late one was answered, and came back while a read waited
}

TEST_F(OverTcp, SilentDeviceBehindTheGatewayIsReported) {
    device.set_fault(sim::Fault::silent);
    NullListView list;
    state.bounds.slot_report = {std::chrono::milliseconds(1500), std::chrono::milliseconds(1500)};
    const RefreshResult result = refresh(state, list, [] {});
    EXPECT_EQ(result.outcome, WaitOutcome::silent);
    ASSERT_EQ(list.texts.size(), 1u);
    EXPECT_EQ(list.texts[0], "Устройство не отвечает.");
}

// Runs a shell command and returns its exit status and what it printed.
std::pair<int, std::string> run(const std::string &command) {
    std::string output;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {-1, output};
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        output += buffer;
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// tonalit-sim as a child process whose output is read through a pipe; stopped by its pid.
class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> arguments) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        arguments.insert(arguments.begin(), TONALIT_SIM_PROGRAM);
        std::vector<char *> argv;
        for (auto &a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (spawned != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start " TONALIT_SIM_PROGRAM);
        }
        out_ = ::fdopen(fds[0], "r");
    }
    ~SimProcess() { stop(); }

    // The next line it prints, without its newline; empty at the end of its output.
    std::string line() {
        char buffer[256];
        if (std::fgets(buffer, sizeof buffer, out_) == nullptr)
            return {};
        return std::string(buffer, std::strcspn(buffer, "\n"));
    }
    // Stops it and returns the rest of what it printed.
    std::string stop() {
        std::string rest;
        if (pid_ <= 0)
            return rest;
        ::kill(pid_, SIGTERM);
        for (std::string l = line(); !l.empty(); l = line())
            rest += l + "\n";
        ::waitpid(pid_, nullptr, 0);
        std::fclose(out_);
        pid_ = -1;
        return rest;
    }

private:
    pid_t pid_ = -1;
    FILE *out_ = nullptr;
};

TEST(SimOverTcp, MbpollReadsTheStatusRegisters) {
    if (run("command -v mbpoll >/dev/null").first != 0)
        GTEST_SKIP() << "mbpoll is not installed (scripts/install-deps installs it)";
    SimProcess sim({"--tcp", "0", "--address", "50"});
    // It prints its port name once it listens: reading that line is the wait for it.
    const std::string name = sim.line();
    const auto gateway = gateway_address(name);
    ASSERT_TRUE(gateway.has_value()) << name;
    const auto [status, output] =
        run("mbpoll -m tcp -a 50 -0 -r 6 -c 4 -1 -p " + std::to_string(gateway->port) + " 127.0.0.1 2>&1");
    EXPECT_EQ(status, 0) << output;
    for (const char *reg : {"[6]:", "[7]:", "[8]:", "[9]:"})
        EXPECT_NE(output.find(reg), std::string::npos) << output;
    EXPECT_EQ(sim.stop(), "50 03 6 4\n");
}

// The program as a transparent serial server with a converter's split and an echoing line: the client hears
// its request back, then the answer in pieces, and reads it whole.
TEST(SimOverRtuTcp, ServesSplitAnswersWithTheLinesProfile) {
    SimProcess sim({"--rtu-tcp", "0", "--rtu-tcp-split", "20", "--line", "echo", "--volume", "9"});
    const std::string name = sim.line();
    const auto server = gateway_address(name);
    ASSERT_TRUE(server.has_value()) << name;
    ASSERT_EQ(server->scheme, NetworkScheme::rtu_over_tcp);
    LineOpen opened = open_rtu_over_tcp(*server);
    ASSERT_EQ(opened.error, 0);
    const frame::Bytes request = frame::read_request(50, reg_volume, 1);
    ASSERT_TRUE(opened.transport->write(request));
    frame::Bytes heard;
    const std::size_t whole = request.size() + frame::read_answer_length(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (heard.size() < whole && opened.transport->read(heard, deadline) == ReadStatus::bytes) {
    }
    ASSERT_EQ(heard.size(), whole);
    EXPECT_EQ(frame::Bytes(heard.begin(), heard.begin() + 8), request);
    const frame::Answer answer = frame::decode_answer(request, heard.data() + 8, heard.size() - 8);
    EXPECT_EQ(answer.kind, frame::Answer::Kind::values);
    EXPECT_EQ(answer.words, std::vector<std::uint16_t>{9});
    opened.transport.reset();
    EXPECT_EQ(sim.stop(), "50 03 6 1\n");
}

// The panel on a transparent serial server's RTU frames, read whole or as a converter splits them: the
// status, the list and an upload byte for byte, as on the line itself.
class OverRtuTcp : public ::testing::TestWithParam<int> {
protected:
    OverRtuTcp() : device(options()), server(device, sim::RtuTcpOptions{0, GetParam(), 1}) {}
    static sim::Options options() {
        sim::Options o;
        o.volume = 11;
        o.temperature = 22;
        return o;
    }
    void SetUp() override {
        const ConnectOutcome outcome = connect(state, {server.port_name(), "9600", "50"});
        ASSERT_EQ(outcome.result, ConnectResult::connected);
        ASSERT_FALSE(state.link.over_tcp());
        ASSERT_TRUE(state.link.over_stream());
    }

    sim::Device device;
    sim::RtuTcpServer server;
    PanelState state;
};

TEST_P(OverRtuTcp, StatusListAndUploadAsOnTheLine) {
    const auto status = poll_status(state);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->volume, "Громкость: 11");
    EXPECT_EQ(status->temperature, "Температура: 22");

    NullListView list;
    const RefreshResult listed = refresh(state, list, [] {});
    EXPECT_TRUE(listed.ran);
    EXPECT_EQ(listed.outcome, WaitOutcome::idle);
    EXPECT_EQ(list.rows.size(), static_cast<std::size_t>(slot_count));
    EXPECT_TRUE(list.messages.empty());

    char path[] = "/tmp/gateway_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<std::uint8_t> file(3000);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ASSERT_EQ(::write(fd, file.data(), file.size()), static_cast<ssize_t>(file.size()));
    ::close(fd);
    NullUploadView view;
    list.rows.clear();
    const UploadResult result = upload(state, path, 6, view, list, [] {});
    std::remove(path);
    EXPECT_EQ(result.end, UploadEnd::finished);
    EXPECT_EQ(result.verification, Verification::matched);
    EXPECT_EQ(device.slot(6), file);
    EXPECT_TRUE(view.messages.empty() && list.messages.empty());
    EXPECT_EQ(state.link.failed_requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Splits, OverRtuTcp, ::testing::Values(0, 20),
                         [](const auto &info) { return "split_" + std::to_string(info.param) + "_ms"; });

using NullSearchView = support::RecordingSearchView;

class SearchOverRtuTcp : public ::testing::TestWithParam<int> {};

// Three devices answering 0, 80 and 300 ms late behind the server: each is found at its address, once.
TEST_P(SearchOverRtuTcp, FindsSlowDevicesAsOnTheLine) {
    sim::Options options;
    options.bus = {12, 50, 130};
    options.bus_latency_ms = {0, 80, 300};
    sim::Device line(options);
    const sim::RtuTcpServer server(line, sim::RtuTcpOptions{0, GetParam(), 1});
    Link link;
    NullSearchView view;
    const std::atomic<bool> stop{false};
    SearchRequest request{server.port_name()};
    request.speeds.clear();
    request.full_pass_speed = 115200;

    const SearchResult result = search_devices(link, request, view, stop);

    EXPECT_FALSE(result.open_failed);
    std::vector<int> found;
    for (const FoundDevice &row : result.devices) {
        EXPECT_EQ(row.kind, FoundKind::device) << row.address;
        EXPECT_TRUE(row.volume.has_value()) << row.address;
        found.push_back(row.address);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<int>{12, 50, 130}));
}

INSTANTIATE_TEST_SUITE_P(Splits, SearchOverRtuTcp, ::testing::Values(0, 20),
                         [](const auto &info) { return "split_" + std::to_string(info.param) + "_ms"; });

} // namespace
} // namespace tonalit::test
