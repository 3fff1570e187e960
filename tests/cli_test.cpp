// tonalit-cli as a process against the simulated device: each command's requests on the line, its result
// line and exit code, a list of addresses with a silent device in it, bad usage, and --json parsed back.

#include "cli_options.h"
#include "cli_process.h"
#include "embedded_device.h"
#include "panel_state.h"
#include "port_link_folder.h"
#include "registers.h"
#include "sim_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tonalit::test {
namespace {

using sim::Request;

Request write(int reg, std::uint16_t value, int address = 50) { return {address, 0x06, reg, {value}}; }
Request read(int reg, std::uint16_t count = 1, int address = 50) { return {address, 0x03, reg, {count}}; }

// The connect's master-flag read that starts every command on a device.
const Request connect_read = read(reg_masterdev);

// The refresh of the eight slots on a device that finishes each command before the first poll.
std::vector<Request> refresh_requests() {
    std::vector<Request> requests;
    for (int slot = 0; slot < slot_count; ++slot) {
        requests.push_back(write(reg_data, static_cast<std::uint16_t>(slot)));
        requests.push_back(write(reg_cmd, cmd_slot_info));
        requests.push_back(read(reg_cmd));
        requests.push_back(read(reg_data, slot_report_registers));
    }
    return requests;
}

QJsonObject parsed(const std::string &line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
    EXPECT_TRUE(document.isObject()) << line;
    return document.object();
}

class CliTest : public ::testing::Test {
protected:
    static sim::Options device_options() {
        sim::Options options;
        options.volume = 12;
        options.temperature = 0xFFF6;
        options.state = 3;
        return options;
    }

    // The program on the device's port.
    ProcessResult cli(std::vector<std::string> arguments, const std::string &stderr_path = {}) {
        arguments.insert(arguments.begin(), {"--port", device.port()});
        return run_program(TONALIT_CLI_PROGRAM, arguments, stderr_path);
    }

    std::vector<Request> take_log() {
        auto log = device.log();
        device.clear_log();
        return log;
    }

    // A file of n bytes whose every byte differs from its neighbours, removed at the end of the test.
    std::string make_file(int n) {
        char name[] = "/tmp/cli_test_XXXXXX";
        const int fd = ::mkstemp(name);
        ::close(fd);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 1);
        std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), n);
        files_.emplace_back(name);
        file_bytes = bytes;
        return name;
    }

    void TearDown() override {
        for (const std::string &file : files_)
            std::remove(file.c_str());
    }

    sim::Device device{device_options()};
    std::vector<std::uint8_t> file_bytes;

private:
    std::vector<std::string> files_;
};

struct CommandCase {
    const char *name;
    std::vector<std::string> arguments;
    std::vector<Request> sent; // after the connect's master-flag read
    std::string line;
    std::function<void(sim::Device &)> prepare = {};
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class CliCommands : public CliTest, public ::testing::WithParamInterface<CommandCase> {};

std::vector<Request> joined(std::vector<Request> first, const std::vector<Request> &then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

std::vector<CommandCase> command_cases() {
    const auto master = [](sim::Device &d) { d.set_reg(reg_masterdev, 1); };
    return {
        {"status",
         {"status"},
         {read(reg_volume), read(reg_temp), read(reg_state)},
         "50: Громкость: 12, Температура: 65526, Код состояния: 3, Мастер сети: да",
         master},
        {"play", {"play", "3"}, {write(5, 1), write(10, 3), write(2, 3)}, "50: Играть, слот 3: принято."},
        {"stop", {"stop"}, {write(5, 1), write(2, 4)}, "50: Стоп: принято."},
        {"release", {"release"}, {write(5, 0)}, "50: Освободить: принято."},
        {"delete",
         {"delete", "7"},
         joined({write(5, 1), write(10, 7), write(2, 5)}, refresh_requests()),
         "50: Удалить, слот 7: принято. 0: Пусто, 1: Пусто, 2: Пусто, 3: Пусто, 4: Пусто, 5: Пусто, 6: Пусто, 7: "
         "Пусто"},
        {"set_every_value",
         {"set", "--new-address", "51", "--new-speed", "57600", "--master", "1"},
         {write(0, 51), write(1, 3, 51), write(4, 1, 51), write(2, 10, 51)},
         "50: Сохранить (адрес 51, скорость 57600, мастер сети да): принято."},
        // What is not given is written as the connect found it: the address, the line's speed, the flag read.
        {"set_keeps_what_is_not_given",
         {"--speed", "38400", "set"},
         {write(0, 50), write(1, 2), write(4, 1), write(2, 10)},
         "50: Сохранить (адрес 50, скорость 38400, мастер сети да): принято.",
         master},
        {"reset", {"reset"}, {write(2, 9, service_address)}, "50: Сброс сетевых настроек: принято."},
    };
}

TEST_P(CliCommands, SendTheWindowsRequestsAndReportThem) {
    const CommandCase &c = GetParam();
    if (c.prepare)
        c.prepare(device);
    const ProcessResult result = cli(c.arguments);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.line + "\n");
    EXPECT_EQ(take_log(), joined({connect_read}, c.sent));
}

// Requests that go unanswered make the command fail, though the device answered the connect.
TEST_P(CliCommands, FailWhenTheDeviceStopsAnswering) {
    const CommandCase &c = GetParam();
    if (c.prepare)
        c.prepare(device);
    device.set_fault(sim::Fault::silent_after, 1);
    const ProcessResult result = cli(c.arguments);
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.out.find("Устройство не отвечает."), std::string::npos) << result.out;
}

INSTANTIATE_TEST_SUITE_P(All, CliCommands, ::testing::ValuesIn(command_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The writes' "принято" through an adapter whose echo comes and goes, on a line paced at its speed: never
// said when the device got nothing (the line loses every request after the connect's read), and a set that
// did not reach the device never reports the new address.
struct EchoLineCase {
    const char *name;
    std::function<void(sim::LineFaults &)> set;
    bool device_hears;
    bool accepted; // the "принято" expected when the device hears
};

void PrintTo(const EchoLineCase &c, std::ostream *os) { *os << c.name; }

struct EchoCommand {
    const char *name;
    std::vector<std::string> arguments;
    std::function<bool(sim::Device &)> carried_out;
};

void PrintTo(const EchoCommand &c, std::ostream *os) { *os << c.name; }

class CliOnAnEchoingLine : public ::testing::TestWithParam<std::tuple<EchoLineCase, EchoCommand>> {};

TEST_P(CliOnAnEchoingLine, AcceptedOnlyWhatTheDeviceGot) {
    const auto &[line_case, command] = GetParam();
    sim::Options options;
    // At 9600 bit/s no answer can end sooner than 12 ms after its request, so an echo stands clear of any answer
    // even when a loaded machine delays it by a few milliseconds.
    options.line_speed = 9600;
    options.latency_ms = 10; // a device's working time: its answers come well after an echo
    line_case.set(options.line);
    if (!line_case.device_hears) {
        auto count = std::make_shared<int>(0);
        options.line.pick = [count](const Request &) {
            return ++*count > 1 ? sim::FrameFault::lose_request : sim::FrameFault::none;
        };
    }
    sim::Device device(options);
    std::vector<std::string> arguments = {"--port", device.port(), "--speed", "9600"};
    arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
    const ProcessResult result = run_program(TONALIT_CLI_PROGRAM, arguments);
    const bool said_accepted = result.out.find("принято") != std::string::npos;
    EXPECT_EQ(said_accepted, result.exit_code == 0) << result.out;
    EXPECT_EQ(command.carried_out(device), line_case.device_hears);
    if (!line_case.device_hears) {
        EXPECT_FALSE(said_accepted) << result.out;
        EXPECT_EQ(result.exit_code, 1) << result.out;
    } else {
        EXPECT_EQ(said_accepted, line_case.accepted) << result.out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliOnAnEchoingLine,
    ::testing::Combine(
        ::testing::Values(
            EchoLineCase{"no_echo", [](sim::LineFaults &) {}, true, true},
            EchoLineCase{"no_echo_device_deaf", [](sim::LineFaults &) {}, false, false},
            EchoLineCase{"echo_appears", [](sim::LineFaults &l) { l.echo = true, l.echo_from = 2; }, true, true},
            EchoLineCase{"echo_appears_device_deaf", [](sim::LineFaults &l) { l.echo = true, l.echo_from = 2; },
                         false, false},
            EchoLineCase{"echo_device_deaf", [](sim::LineFaults &l) { l.echo = true; }, false, false},
            EchoLineCase{"damaged_first_echo_device_deaf",
                         [](sim::LineFaults &l) { l.echo = l.echo_damaged_first = true; }, false, false}),
        ::testing::Values(
            EchoCommand{"play", {"play", "3"}, [](sim::Device &d) { return d.reg(reg_state) == 1; }},
            EchoCommand{"stop", {"stop"}, [](sim::Device &d) { return !d.log().empty() && d.log().back() == write(2, 4); }},
            EchoCommand{"release", {"release"},
                        [](sim::Device &d) { return !d.log().empty() && d.log().back() == write(5, 0); }},
            EchoCommand{"set", {"set", "--new-address", "51"}, [](sim::Device &d) { return d.address() == 51; }},
            EchoCommand{"reset", {"reset"},
                        [](sim::Device &d) { return !d.log().empty() && d.log().back() == write(2, 9, service_address); }})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "__" + std::get<1>(info.param).name;
    });

// A port that vanishes under a command is told as gone, not as a device that does not answer.
TEST(CliPortGone, SaysThePortIsGone) {
    sim::Options options;
    options.fault = sim::Fault::vanish_after;
    options.fault_count = 1;
    sim::Device device(options);
    const ProcessResult result = run_program(TONALIT_CLI_PROGRAM, {"--port", device.port(), "play", "3"});
    EXPECT_EQ(result.exit_code, 1) << result.out;
    EXPECT_NE(result.out.find("Порт " + device.port() + " пропал: адаптер отключён или порт закрыт."),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("принято"), std::string::npos) << result.out;
}

TEST_F(CliTest, ListsTheSlotsAsJson) {
    device.set_slot(1, std::vector<std::uint8_t>(24000, 0x55));
    device.set_slot(6, {});
    const ProcessResult result = cli({"--json", "list"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(take_log(), joined({connect_read}, refresh_requests()));
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 1u);
    const QJsonObject object = parsed(lines[0]);
    EXPECT_EQ(object["address"].toInt(), 50);
    EXPECT_EQ(object["command"].toString(), "list");
    EXPECT_TRUE(object["ok"].toBool());
    EXPECT_TRUE(object["message"].isNull());
    const QJsonArray slots = object["slots"].toArray();
    ASSERT_EQ(slots.size(), slot_count);
    EXPECT_EQ(slots[1].toObject()["size"].toInt(), 24000);
    EXPECT_FALSE(slots[1].toObject()["empty"].toBool());
    EXPECT_EQ(slots[6].toObject()["size"].toInt(-1), 0); // a file of no bytes is not an empty slot
    EXPECT_TRUE(slots[0].toObject()["empty"].toBool());
    EXPECT_TRUE(slots[0].toObject()["size"].isNull());
}

TEST_F(CliTest, UploadsAFileAndChecksTheSlotsSize) {
    const std::string file = make_file(1001); // four full chunks and an odd one
    const ProcessResult result = cli({"--json", "upload", "3", file});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(device.slot(3), file_bytes);
    const QJsonObject object = parsed(lines_of(result.out).at(0));
    EXPECT_TRUE(object["ok"].toBool());
    EXPECT_TRUE(object["verified"].toBool());
    EXPECT_EQ(object["slot"].toInt(), 3);
    EXPECT_EQ(object["file_size"].toInt(), 1001);
    EXPECT_EQ(object["bytes_sent"].toInt(), 1001);
    EXPECT_TRUE(object["summary"].toString().endsWith(" b/s]"));
    // Standard error is no terminal here: no progress bar.
    EXPECT_EQ(result.err, "");
}

// The embedded device as --simulate runs it on Windows, RTU frames over TCP at a port the system picked:
// status, list and an upload through its name, the file landing byte for byte.
TEST_F(CliTest, WorksOnTheEmbeddedDeviceOverRtuTcp) {
    sim::EmbeddedDevice embedded(sim::EmbeddedDevice::Kind::rtu_tcp, device_options());
    const std::string file = make_file(777);
    const auto run = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--port", embedded.port()});
        return run_program(TONALIT_CLI_PROGRAM, arguments);
    };
    const ProcessResult status = run({"status"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    EXPECT_EQ(status.out, "50: Громкость: 12, Температура: 65526, Код состояния: 3, Мастер сети: нет\n");
    const ProcessResult upload = run({"upload", "4", file});
    ASSERT_EQ(upload.exit_code, 0) << upload.err;
    EXPECT_EQ(embedded.device().slot(4), file_bytes);
    const ProcessResult list = run({"list"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_EQ(list.out, "50: 0: Пусто, 1: Пусто, 2: Пусто, 3: Пусто, 4: 777, 5: Пусто, 6: Пусто, 7: Пусто\n");
    EXPECT_EQ(embedded.device().log().front(), connect_read);
}

TEST_F(CliTest, AnUploadThatDidNotLandFails) {
    device.set_fault(sim::Fault::short_store);
    const ProcessResult result = cli({"upload", "2", make_file(500)});
    EXPECT_EQ(result.exit_code, 1);
    // The summary's rate depends on the machine's speed.
    EXPECT_EQ(result.out.rfind("50: слот 2: 500 из 500 байт, 0c [", 0), 0u) << result.out;
    const std::string end = " b/s]. Файл загружен не полностью.\n";
    ASSERT_GE(result.out.size(), end.size());
    EXPECT_EQ(result.out.substr(result.out.size() - end.size()), end);
}

// The bar goes to standard error only when that is a terminal, and is taken away before the result line.
TEST_F(CliTest, ShowsAProgressBarOnATerminal) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string path = ::ptsname(terminal);
    const ProcessResult result = cli({"upload", "0", make_file(2400)}, path);
    EXPECT_EQ(result.exit_code, 0);
    std::string shown;
    pollfd pfd{terminal, POLLIN, 0};
    char buffer[4096];
    while (::poll(&pfd, 1, 100) > 0) {
        const ssize_t got = ::read(terminal, buffer, sizeof buffer);
        if (got <= 0)
            break;
        shown.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(terminal);
    EXPECT_NE(shown.find("50: Erase flash..."), std::string::npos) << shown;
    EXPECT_NE(shown.find("50: Uploading file... [###############---------------]  50.0% 1200/2400 байт"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("100.0% 2400/2400 байт"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
}

// Ctrl+C during an upload is the dialog's cancel: the chunk in flight, then the commit of the full size; the
// devices still to come are not touched.
TEST(CliInterrupt, CancelsTheUploadAndSkipsTheRest) {
    std::atomic<pid_t> program{0};
    std::atomic<bool> sent{false};
    sim::Options options;
    options.line_speed = 115200; // 24000 bytes take 4 s: the signal lands long before the end
    options.on_request = [&](const Request &request) {
        const pid_t pid = program.load();
        if (request.function == 0x10 && pid > 0 && !sent.exchange(true))
            ::kill(pid, SIGINT);
    };
    sim::Device device(options);
    char name[] = "/tmp/cli_test_XXXXXX";
    ::close(::mkstemp(name));
    std::ofstream(name, std::ios::binary).write(std::string(24000, 'x').data(), 24000);

    const ProcessResult result =
        run_program(TONALIT_CLI_PROGRAM, {"--port", device.port(), "--address", "50,51", "upload", "1", name}, {},
                    [&](pid_t pid) { program = pid; });
    std::remove(name);
    EXPECT_EQ(result.exit_code, 1);
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_NE(lines[0].find("Загрузка отменена: в слоте 1 сохранено 240 из 24 000 байт."), std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[1], "Устройств: 2, выполнили: 0, не выполнили: 2 (50, 51)");
    EXPECT_EQ(result.err, "Прервано: не начато на 1 из 2 устройств.\n");
    const std::vector<Request> log = device.log();
    const auto commit = std::find(log.begin(), log.end(), write(reg_cmd, cmd_commit));
    ASSERT_NE(commit, log.end());
    EXPECT_EQ(*(commit - 3), write(reg_data, 0)); // 24000 = 0x00005DC0, high half first
    EXPECT_EQ(*(commit - 2), write(reg_data + 1, 0x5DC0));
    const auto chunks = std::count_if(log.begin(), log.end(), [](const Request &r) { return r.function == 0x10; });
    EXPECT_LT(chunks, 100); // the file is 100 chunks
    for (const Request &request : log)
        EXPECT_EQ(request.address, 50) << request.text();
}

// Runs the program on the device's port; the first request the device receives that matches sends the program
// SIGINT, as Ctrl+C would. With log, the requests the device received are kept there.
ProcessResult interrupted_run(sim::Options options, std::function<bool(const Request &)> at,
                              std::vector<std::string> arguments, std::vector<Request> *log = nullptr) {
    std::atomic<pid_t> program{0};
    std::atomic<bool> sent{false};
    options.on_request = [&](const Request &request) {
        if (!at(request) || sent.exchange(true))
            return;
        // The program's first request can come before run_program has handed its id back.
        for (int waited = 0; program.load() == 0 && waited < 2000; ++waited)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ::kill(program.load(), SIGINT);
    };
    sim::Device device(options);
    arguments.insert(arguments.begin(), {"--port", device.port()});
    ProcessResult result = run_program(TONALIT_CLI_PROGRAM, arguments, {}, [&](pid_t pid) { program = pid; });
    EXPECT_TRUE(sent.load() && program.load() > 0);
    if (log)
        *log = device.log();
    return result;
}

// Ctrl+C while the first device of a list runs: it ends as it would, and every device not done is named, in the
// summary and, for a script, by a JSON object of its own.
TEST(CliInterrupt, NamesEveryDeviceNotDone) {
    const ProcessResult result = interrupted_run({}, [](const Request &r) { return r == read(reg_masterdev); },
                                                 {"--json", "--address", "50-52", "status"});
    EXPECT_EQ(result.exit_code, 1);
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_TRUE(parsed(lines[0])["ok"].toBool());
    for (int i = 1; i < 3; ++i) {
        const QJsonObject skipped = parsed(lines[static_cast<std::size_t>(i)]);
        EXPECT_EQ(skipped["address"].toInt(), 50 + i);
        EXPECT_EQ(skipped["command"].toString(), "status");
        EXPECT_FALSE(skipped["ok"].toBool());
        EXPECT_EQ(skipped["message"].toString(), "Прервано: не начато.");
    }
    EXPECT_EQ(result.err, "Устройств: 3, выполнили: 1, не выполнили: 2 (51, 52)\n"
                          "Прервано: не начато на 2 из 3 устройств.\n");
}

// Ctrl+C during a list, on a device that puts a slot report in place only when the command is done: a report
// read after the stopped wait is not a size. Slot 3's stale report would read 3 (slot 2's high half is 0).
TEST(CliInterrupt, AListStoppedMidWayGivesNoSizeItDidNotRead) {
    sim::Options options;
    options.busy_polls = 2;
    options.fault = sim::Fault::late_report;
    const ProcessResult result =
        interrupted_run(options, [](const Request &r) { return r == write(reg_data, 3); }, {"--json", "list"});
    EXPECT_EQ(result.exit_code, 1);
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    const QJsonObject report = parsed(lines[0]);
    EXPECT_FALSE(report["ok"].toBool());
    EXPECT_EQ(report["message"].toString(), "Прервано: не все размеры прочитаны.");
    const QJsonArray slots = report["slots"].toArray();
    ASSERT_EQ(slots.size(), slot_count);
    for (int slot = 0; slot < 3; ++slot)
        EXPECT_TRUE(slots[slot].toObject()["empty"].toBool()) << slot;
    for (int slot = 3; slot < slot_count; ++slot) {
        EXPECT_TRUE(slots[slot].toObject()["size"].isNull()) << slot;
        EXPECT_TRUE(slots[slot].toObject()["empty"].isNull()) << slot;
    }
}

// Ctrl+C during a list on a slow device: the exchange in flight ends it, and nothing more is sent; without this
// the list ran through all eight slots (9 s here) before the interrupt was taken.
TEST(CliInterrupt, AListOnASlowDeviceStopsWithinOneExchange) {
    sim::Options options;
    options.latency_ms = 250;
    std::vector<Request> log;
    const ProcessResult result = interrupted_run(
        options, [](const Request &r) { return r == write(reg_data, 1); }, {"--json", "list"}, &log);
    EXPECT_EQ(result.exit_code, 1);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), write(reg_data, 1));
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    const QJsonObject report = parsed(lines[0]);
    EXPECT_FALSE(report["ok"].toBool());
    EXPECT_EQ(report["message"].toString(), "Прервано: не все размеры прочитаны.");
    const QJsonArray slots = report["slots"].toArray();
    ASSERT_EQ(slots.size(), slot_count);
    EXPECT_TRUE(slots[0].toObject()["empty"].toBool());
    for (int slot = 1; slot < slot_count; ++slot)
        EXPECT_TRUE(slots[slot].toObject()["size"].isNull() && slots[slot].toObject()["empty"].isNull()) << slot;
}

// Ctrl+C once every chunk went, as the commit goes out: the upload keeps its own result, the file landed.
TEST(CliInterrupt, AfterTheLastChunkTheUploadKeepsItsResult) {
    char name[] = "/tmp/cli_test_XXXXXX";
    ::close(::mkstemp(name));
    std::ofstream(name, std::ios::binary).write(std::string(600, 'c').data(), 600);
    const ProcessResult result = interrupted_run({}, [](const Request &r) { return r == write(reg_cmd, cmd_commit); },
                                                 {"--json", "upload", "2", name});
    std::remove(name);
    EXPECT_EQ(result.exit_code, 0) << result.out;
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    const QJsonObject report = parsed(lines[0]);
    EXPECT_TRUE(report["ok"].toBool());
    EXPECT_TRUE(report["message"].isNull());
    EXPECT_TRUE(report["verified"].toBool());
    EXPECT_EQ(report["bytes_sent"].toInt(), 600);
}

// A device that refuses is not reported as silent: its exception is named in the text, and the JSON keeps the
// code beside the name.
TEST(CliRefusal, NamesTheExceptionInTextAndJson) {
    sim::Options options;
    options.fault = sim::Fault::exception;
    options.exception_code = 6;
    sim::Device device(options);
    const ProcessResult text = run_program(TONALIT_CLI_PROGRAM, {"--port", device.port(), "status"});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_EQ(lines_of(text.out),
              std::vector<std::string>{"50: Устройство отвергло запрос: исключение 6 (устройство занято)."});

    const ProcessResult json = run_program(TONALIT_CLI_PROGRAM, {"--port", device.port(), "--json", "play", "1"});
    EXPECT_EQ(json.exit_code, 1);
    const std::vector<std::string> lines = lines_of(json.out);
    ASSERT_EQ(lines.size(), 1u) << json.out;
    const QJsonObject refused = parsed(lines[0]);
    EXPECT_FALSE(refused["ok"].toBool());
    EXPECT_EQ(refused["message"].toString(), "Устройство отвергло запрос: исключение 6 (устройство занято).");
    EXPECT_EQ(refused["exception"].toInt(), 6);
    EXPECT_EQ(refused["exception_name"].toString(), "устройство занято");
}

// One silent device in a list: reported, the others still served, and the exit code says not all did it.
TEST_F(CliTest, AListWithASilentDevice) {
    // The search it names is the command line's, on the same port.
    const std::string silent_hint = "Нет ответа от адреса 49 на 115200 бит/с. Проверьте адрес, скорость, провода A/B "
                                    "и питание устройства; «tonalit-cli --port " +
                                    device.port() + " scan» найдёт его на линии.";
    const ProcessResult text = cli({"--address", "49-50", "status"});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_EQ(lines_of(text.out), (std::vector<std::string>{
                                      "49: Устройство не отвечает.",
                                      silent_hint,
                                      "50: Громкость: 12, Температура: 65526, Код состояния: 3, Мастер сети: нет",
                                      "Устройств: 2, выполнили: 1, не выполнили: 1 (49)",
                                  }));

    const ProcessResult json = cli({"--json", "--address", "50,49", "play", "1"});
    EXPECT_EQ(json.exit_code, 1);
    const std::vector<std::string> lines = lines_of(json.out);
    ASSERT_EQ(lines.size(), 2u) << json.out; // the summary goes to standard error
    const QJsonObject answering = parsed(lines[0]), silent = parsed(lines[1]);
    EXPECT_EQ(answering["address"].toInt(), 50);
    EXPECT_TRUE(answering["ok"].toBool());
    EXPECT_EQ(silent["address"].toInt(), 49);
    EXPECT_FALSE(silent["ok"].toBool());
    EXPECT_EQ(silent["message"].toString(), "Устройство не отвечает.");
    EXPECT_EQ(silent["hint"].toString().toStdString(), silent_hint);
    EXPECT_FALSE(answering.contains("hint"));
    EXPECT_FALSE(silent.contains("exception"));
    EXPECT_EQ(json.err, "Устройств: 2, выполнили: 1, не выполнили: 1 (49)\n");
    // Nothing but the connect's read goes to the silent address.
    for (const Request &request : device.log())
        EXPECT_TRUE(request.address == 50 || request == read(reg_masterdev, 1, 49)) << request.text();
}

// The same file into every device of a line, each checked by its own slot report.
TEST(CliBus, UploadsOneFileIntoEachDeviceOfTheLine) {
    sim::Options options;
    options.bus = {50, 51, 52};
    sim::Device line(options);
    std::vector<std::uint8_t> bytes(700, 0x5A);
    char name[] = "/tmp/cli_test_XXXXXX";
    ::close(::mkstemp(name));
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), 700);

    const ProcessResult result =
        run_program(TONALIT_CLI_PROGRAM, {"--port", line.port(), "--address", "50-53", "--json", "upload", "4", name});
    std::remove(name);
    EXPECT_EQ(result.exit_code, 1); // 53 is not on the line
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 4u) << result.out;
    for (int i = 0; i < 3; ++i) {
        const QJsonObject device = parsed(lines[static_cast<std::size_t>(i)]);
        EXPECT_EQ(device["address"].toInt(), 50 + i);
        EXPECT_TRUE(device["ok"].toBool()) << lines[static_cast<std::size_t>(i)];
        EXPECT_TRUE(device["verified"].toBool());
    }
    EXPECT_FALSE(parsed(lines[3])["ok"].toBool());
    EXPECT_EQ(line.slot(4), bytes);
    EXPECT_EQ(result.err, "Устройств: 4, выполнили: 3, не выполнили: 1 (53)\n");
}

TEST(CliScan, FindsTheDevicesOfTheLine) {
    sim::Options options;
    options.address = 77;
    options.listen_speed = 38400;
    options.volume = 9;
    sim::Device device(options);
    const ProcessResult found = run_program(TONALIT_CLI_PROGRAM, {"--port", device.port(), "--json", "scan"});
    EXPECT_EQ(found.exit_code, 0) << found.err;
    const std::vector<std::string> lines = lines_of(found.out);
    ASSERT_EQ(lines.size(), 1u) << found.out;
    const QJsonObject object = parsed(lines[0]);
    EXPECT_EQ(object["address"].toInt(), 77);
    EXPECT_EQ(object["speed"].toInt(), 38400);
    EXPECT_EQ(object["volume"].toInt(), 9);
    EXPECT_EQ(found.err, "Найдено устройств: 1\n");

    // At one speed only, where the device does not listen: nothing found is not a success.
    const ProcessResult none = run_program(TONALIT_CLI_PROGRAM, {"--port", device.port(), "--speed", "9600", "scan"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "Найдено устройств: 0\n");
}

// A pseudo-terminal has no RS-485 mode: the devices are reached all the same, and that is said once a run.
TEST_F(CliTest, Rs485ModeRefusedOnAPtyIsSaidOnce) {
    const ProcessResult result = cli({"--rs485", "--rs485-delays", "0,2", "--address", "50,200", "status"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(lines_of(result.out).size(), 3u) << result.out;
    EXPECT_EQ(result.err, "У порта нет режима RS-485: его драйвер этот режим не поддерживает (так у большинства "
                          "USB-адаптеров, они переключают направление сами). Соединение установлено без него.\n");
}

// scan --full lists what is on the line and nothing else: the devices, slow ones included, a conflict and a
// mismatch, in text and in --json.
struct ScanCase {
    const char *name;
    std::vector<int> bus, latencies_ms;
    std::pair<int, int> renamed;    // {unit, value of its register 0}; unit -1: none
    std::vector<std::string> text;  // the lines, sorted, then the summary
    std::vector<std::string> kinds; // "address kind" from --json, sorted
    int exit_code;
};

void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class CliScanLists : public ::testing::TestWithParam<ScanCase> {};

TEST_P(CliScanLists, WhatIsOnTheLine) {
    const ScanCase &c = GetParam();
    sim::Options options = sim::device_start_options();
    options.bus = c.bus;
    options.bus_latency_ms = c.latencies_ms;
    sim::Device line(options);
    if (c.renamed.first >= 0)
        line.set_unit_reg(static_cast<std::size_t>(c.renamed.first), reg_addr,
                          static_cast<std::uint16_t>(c.renamed.second));
    const std::vector<std::string> scan = {"--port", line.port(), "--speed", "115200", "scan", "--full"};

    const ProcessResult text = run_program(TONALIT_CLI_PROGRAM, scan);
    EXPECT_EQ(text.exit_code, c.exit_code) << text.err;
    std::vector<std::string> lines = lines_of(text.out);
    ASSERT_FALSE(lines.empty());
    std::sort(lines.begin(), lines.end() - 1);
    EXPECT_EQ(lines, c.text);

    std::vector<std::string> with_json = scan;
    with_json.insert(with_json.begin(), "--json");
    const ProcessResult json = run_program(TONALIT_CLI_PROGRAM, with_json);
    std::vector<std::string> kinds;
    for (const std::string &row : lines_of(json.out)) {
        const QJsonObject object = parsed(row);
        std::string kind = std::to_string(object["address"].toInt()) + " " + object["kind"].toString().toStdString();
        if (object.contains("register_address"))
            kind += " " + std::to_string(object["register_address"].toInt());
        EXPECT_EQ(object["ok"].toBool(), object["kind"].toString() == "device") << row;
        EXPECT_EQ(object["speed"].toInt(), 115200) << row;
        kinds.push_back(kind);
    }
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(json.err, c.text.back() + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CliScanLists,
    ::testing::Values(
        // Devices that answer after 0, 80, 300 and 500 ms; 245's answer comes after the last address was asked.
        ScanCase{"late_finds",
                 {12, 50, 130, 245},
                 {0, 80, 300, 500},
                 {-1, 0},
                 {"12: 115200 бит/с, Громкость: 12, Температура: 25, Код состояния: 0, Мастер сети: нет",
                  "130: 115200 бит/с, Громкость: 12, Температура: 25, Код состояния: 0, Мастер сети: нет",
                  "245: 115200 бит/с, Громкость: 12, Температура: 25, Код состояния: 0, Мастер сети: нет",
                  "50: 115200 бит/с, Громкость: 12, Температура: 25, Код состояния: 0, Мастер сети: нет",
                  "Найдено устройств: 4"},
                 {"12 device", "130 device", "245 device", "50 device"},
                 0},
        ScanCase{"conflict_and_mismatch",
                 {12, 50, 50},
                 {},
                 {0, 13},
                 {"12: 115200 бит/с, отвечает на 12, адрес в регистре 13",
                  "50: 115200 бит/с, конфликт адресов: несколько устройств, ответы искажены",
                  "Найдено устройств: 0, конфликтов адресов: 1, не на своём адресе: 1"},
                 {"12 mismatch 13", "50 conflict"},
                 1}),
    [](const ::testing::TestParamInfo<ScanCase> &info) { return std::string(info.param.name); });

TEST(CliUsage, BadUsageSendsNothing) {
    sim::Device device;
    struct Case {
        std::vector<std::string> arguments;
        std::string message; // after "tonalit-cli: "
    };
    const std::vector<Case> cases = {
        {{}, "не задана команда"},
        {{"bogus"}, "неизвестная команда «bogus»"},
        {{"--frobnicate", "status"}, "неизвестный параметр «--frobnicate»"},
        {{"-x", "status"}, "неизвестная команда «-x»"},
        {{"play"}, "play: аргументов нужно 1, дано 0"},
        {{"play", "8"}, "СЛОТ: 8 вне 0-7"},
        {{"play", "x"}, "СЛОТ: «x» не число"},
        {{"upload", "3"}, "upload: аргументов нужно 2, дано 1"},
        {{"--address", "5-3", "status"}, "--address: диапазон 5-3 идёт в обратную сторону"},
        {{"--address", "248", "status"}, "--address: 248 вне 0-247"},
        {{"--address", "1,,2", "status"}, "--address: пустой элемент в «1,,2»"},
        {{"--address", "50,49-50", "status"}, "--address: 50 указан дважды"},
        {{"--address"}, "--address: нужно значение"},
        {{"--speed", "fast", "status"}, "--speed: «fast» не число"},
        // A speed the device does not have is refused with those it has.
        {{"--speed", "19200", "status"},
         "--speed: у устройства скорости 9600, 14400, 38400, 57600, 115200 бит/с, а не 19200"},
        {{"--speed=0", "status"}, "--speed: у устройства скорости 9600, 14400, 38400, 57600, 115200 бит/с, а не 0"},
        {{"--json=1", "status"}, "--json: значение не нужно, а дано «1»"},
        {{"--master", "1", "status"}, "--new-address, --new-speed и --master относятся к команде set"},
        {{"set", "--master", "2"}, "--master: 0 или 1, а не «2»"},
        {{"set", "--new-speed=19200"},
         "--new-speed: у устройства скорости 9600, 14400, 38400, 57600, 115200 бит/с, а не 19200"},
        {{"--address", "50,51", "set", "--new-address", "7"},
         "set --new-address: укажите в --address одно устройство, а не несколько"},
        {{"--address", "50,51", "reset"},
         "reset идёт на служебный адрес 200, на котором отвечает каждое устройство: укажите одно устройство"},
        {{"--address", "50", "scan"}, "scan сам находит адреса: --address не нужен"},
        {{"status", "--full"}, "--full относится к команде scan"},
        {{"--rs485-delays", "1,2", "status"}, "--rs485-delays относится к --rs485"},
        {{"--rs485", "--rs485-delays", "1", "status"}, "--rs485-delays: нужно ДО,ПОСЛЕ в мс, а дано «1»"},
        {{"--rs485", "--rs485-delays", "1,1001", "status"}, "--rs485-delays: 1001 вне 0..1000 мс"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> full{"--port", device.port()};
        full.insert(full.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult result = run_program(TONALIT_CLI_PROGRAM, full);
        std::string shown;
        for (const std::string &a : c.arguments)
            shown += a + " ";
        EXPECT_EQ(result.exit_code, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        EXPECT_EQ(lines_of(result.err).at(0), "tonalit-cli: " + c.message) << shown;
        EXPECT_NE(result.err.find("\nИспользование: tonalit-cli"), std::string::npos) << shown;
    }
    EXPECT_TRUE(device.log().empty());
}

TEST(CliUsage, HelpAndVersion) {
    const ProcessResult help = run_program(TONALIT_CLI_PROGRAM, {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind("Использование: tonalit-cli", 0), 0u);
    // The help lists the device's speeds as the refusal of another one does.
    std::string speeds;
    for (const int speed : uart_speeds)
        speeds += (speeds.empty() ? "" : ", ") + std::to_string(speed);
    EXPECT_NE(help.out.find(speeds), std::string::npos) << help.out;
    const ProcessResult short_help = run_program(TONALIT_CLI_PROGRAM, {"-h"});
    EXPECT_EQ(short_help.exit_code, 0);
    EXPECT_EQ(short_help.out, help.out);
    const ProcessResult version = run_program(TONALIT_CLI_PROGRAM, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, "tonalit-cli " TONALIT_VERSION "\n");
}

// The Windows help names a COM port where the Linux one names device paths, and differs in nothing else.
TEST(CliUsage, TheWindowsHelpNamesItsPorts) {
    const std::string posix = cli::usage_text(cli::texts::usage_port_lines_posix);
    const std::string windows = cli::usage_text(cli::texts::usage_port_lines_windows);
    EXPECT_EQ(windows.find("/dev/"), std::string::npos) << windows;
    EXPECT_NE(windows.find("--port=COM3."), std::string::npos) << windows;
    EXPECT_NE(posix.find("--port=/dev/ttyUSB0."), std::string::npos) << posix;
    const std::size_t option = posix.find(cli::texts::usage_port_lines_posix.option);
    ASSERT_NE(option, std::string::npos);
    EXPECT_EQ(windows.substr(0, option), posix.substr(0, option));
    const std::string tail = posix.substr(posix.find("\nКоманды:"));
    EXPECT_EQ(windows.substr(windows.size() - tail.size()), tail);
}

// Every option with a value takes it after '=' as well; a stable name of 60 characters opens the device.
TEST_F(CliTest, ValuesAfterAnEqualsSignAndALongStableName) {
    const PortLinkFolder link(device.port());
    ASSERT_EQ(link.path().size(), 60u);
    const ProcessResult result = run_program(
        TONALIT_CLI_PROGRAM, {"--port=" + link.path(), "--speed=38400", "--address=50,51", "--json", "status"});
    EXPECT_EQ(result.exit_code, 1) << result.err; // 51 is not on the line
    const std::vector<std::string> lines = lines_of(result.out);
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_TRUE(parsed(lines[0])["ok"].toBool());
    EXPECT_EQ(parsed(lines[1])["address"].toInt(), 51);

    const ProcessResult set = cli({"set", "--new-speed=57600", "--master=1"});
    EXPECT_EQ(set.exit_code, 0) << set.err;
    EXPECT_EQ(set.out, "50: Сохранить (адрес 50, скорость 57600, мастер сети да): принято.\n");
}

// A name that cannot be a port is bad usage: exit 2, the reason on the second line, nothing sent.
TEST_F(CliTest, EveryRefusedNameSaysWhy) {
    const std::string file = make_file(10);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Имя порта не задано:"},
        {"tcp://", "Имя шлюза «tcp://» записано неверно: нет узла"},
        {"tcp://[::1", "Имя шлюза «tcp://[::1» записано неверно: не закрыта скобка"},
        {"tcp://gw:0", "Имя шлюза «tcp://gw:0» записано неверно: порт должен быть числом"},
        {"tcp://gw:65536", "Имя шлюза «tcp://gw:65536» записано неверно: порт должен быть числом"},
        {"tcp://gw:502x", "Имя шлюза «tcp://gw:502x» записано неверно: порт должен быть числом"},
        {"rtuovertcp://10.0.0.7", "Имя преобразователя «rtuovertcp://10.0.0.7» записано неверно: нет порта"},
        {"rtuovertcp://conv:x", "Имя преобразователя «rtuovertcp://conv:x» записано неверно: порт должен быть числом"},
        {file, file + " не последовательный порт"},
        {"/dev/null", "/dev/null не последовательный порт"},
    };
    for (const auto &[port, why] : cases) {
        for (const char *command : {"status", "scan"}) {
            const ProcessResult result = run_program(TONALIT_CLI_PROGRAM, {"--port=" + port, command});
            EXPECT_EQ(result.exit_code, 2) << port << " " << command;
            EXPECT_EQ(result.out, "") << port;
            const std::vector<std::string> lines = lines_of(result.err);
            ASSERT_EQ(lines.size(), 2u) << result.err;
            EXPECT_EQ(lines[0], "Не могу открыть COM порт!");
            EXPECT_EQ(lines[1].rfind(why, 0), 0u) << lines[1];
        }
    }
    EXPECT_TRUE(device.log().empty());
}

TEST_F(CliTest, APortOrAFileThatDoesNotOpen) {
    const ProcessResult port = run_program(TONALIT_CLI_PROGRAM, {"--port", "/dev/ttyNONE9", "status"});
    EXPECT_EQ(port.exit_code, 3);
    EXPECT_EQ(port.out, "");
    EXPECT_EQ(lines_of(port.err).at(0), "Не могу открыть COM порт!");

    for (const std::string &file : {std::string("/nonexistent/file.wav"), std::string("/tmp")}) {
        const ProcessResult missing = cli({"--address", "50,51", "upload", "1", file});
        EXPECT_EQ(missing.exit_code, 3) << file;
        EXPECT_EQ(missing.err, file + ": Не могу открыть файл.\n");
    }
    EXPECT_TRUE(device.log().empty());
}

// While the panel's link holds the port, the command line is refused before it sends anything; once the link
// is closed, the port is free for it.
TEST_F(CliTest, APortThePanelHoldsIsBusy) {
    PanelState panel;
    ASSERT_EQ(panel.link.open(device.port(), 115200, 50), OpenResult::opened);

    const ProcessResult refused = cli({"status"});
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_EQ(lines_of(refused.err).at(0), "Не могу открыть COM порт!");
    EXPECT_NE(refused.err.find(" занят: его уже открыла другая программа."), std::string::npos) << refused.err;
    EXPECT_TRUE(device.log().empty());

    panel.link.close();
    EXPECT_EQ(cli({"status"}).exit_code, 0);
}

TEST(CliAddressList, ParsesItemsAndRanges) {
    EXPECT_EQ(cli::parse_address_list("50"), std::vector<int>{50});
    EXPECT_EQ(cli::parse_address_list("1,5,10-12"), (std::vector<int>{1, 5, 10, 11, 12}));
    EXPECT_EQ(cli::parse_address_list("247,0"), (std::vector<int>{247, 0}));
    EXPECT_EQ(cli::parse_address_list("7-7"), std::vector<int>{7});
    EXPECT_THROW(cli::parse_address_list("-1"), cli::UsageError);
    EXPECT_THROW(cli::parse_address_list("1-"), cli::UsageError);
    EXPECT_THROW(cli::parse_address_list("3,"), cli::UsageError);
}

} // namespace
} // namespace tonalit::test

namespace tonalit::test {
namespace {

// --stats: each device's line statistics since its connect after its result, as text and in the JSON object;
// a line with lost answers is told as noisy, the silent device as silent.
TEST_F(CliTest, StatsAfterEachDevice) {
    sim::LineFaults lossy;
    lossy.pick = [n = 0](const Request &request) mutable {
        return request.function == 0x03 && ++n == 2 ? sim::FrameFault::lose_answer : sim::FrameFault::none;
    };
    device.set_line_faults(lossy);
    const ProcessResult text = cli({"--stats", "--address", "50,49", "status"});
    EXPECT_EQ(text.exit_code, 1);
    const std::vector<std::string> lines = lines_of(text.out);
    ASSERT_EQ(lines.size(), 9u) << text.out;
    EXPECT_EQ(lines[0], "50: ..., Температура: 65526, Код состояния: 3, Мастер сети: нет. Устройство не отвечает.");
    const std::string noisy = "Линия с помехами: без целого ответа 1 из 4 запросов (25 %). Проверьте";
    EXPECT_EQ(lines[1].rfind(noisy, 0), 0u) << lines[1]; // the hint is the verdict
    EXPECT_EQ(lines[2].rfind("  адрес 50: запросов 4, ответов 3, нет ответа 1, ошибок CRC 0, неверных ответов 0, "
                             "исключений 0, повторов 0, отброшено не в такт 0, байт шума 0, байт эха 0; время ответа ",
                             0),
              0u)
        << lines[2];
    EXPECT_EQ(lines[3], "  " + lines[1]);
    EXPECT_EQ(lines[4], "49: Устройство не отвечает.");
    EXPECT_EQ(lines[5].rfind("Нет ответа от адреса 49", 0), 0u);
    EXPECT_EQ(lines[6].rfind("  адрес 49: запросов 1, ответов 0, нет ответа 1,", 0), 0u) << lines[6];
    EXPECT_NE(lines[6].find("время ответа —"), std::string::npos) << lines[6];
    EXPECT_EQ(lines[7], "  " + lines[5]);

    device.set_line_faults({});
    const ProcessResult json = cli({"--stats", "--json", "--address", "50", "status"});
    EXPECT_EQ(json.exit_code, 0);
    const QJsonObject object = parsed(json.out);
    const QJsonArray stats = object["stats"].toArray();
    ASSERT_EQ(stats.size(), 1);
    const QJsonObject own = stats[0].toObject();
    EXPECT_EQ(own["address"].toInt(), 50);
    EXPECT_EQ(own["requests"].toInt(), 4);
    EXPECT_EQ(own["answered"].toInt(), 4);
    EXPECT_EQ(own["condition"].toString(), "clean");
    const QJsonObject round_trip = own["round_trip_us"].toObject();
    EXPECT_LE(round_trip["min"].toInt(), round_trip["median"].toInt());
    EXPECT_LE(round_trip["median"].toInt(), round_trip["max"].toInt());
}

// One run's few exchanges: a device that answered twice and then went quiet is told only as that, and the
// statistics carry the late answers with their lateness.
TEST_F(CliTest, StatsSayOnlyWhatIsKnown) {
    device.set_fault(sim::Fault::silent_after, 2);
    const ProcessResult quiet = cli({"--stats", "--json", "status"});
    EXPECT_EQ(quiet.exit_code, 1);
    const QJsonObject stopped = parsed(quiet.out)["stats"].toArray()[0].toObject();
    EXPECT_EQ(stopped["condition"].toString(), "unanswered");
    EXPECT_EQ(stopped["silent"].toInt(), 2);
    const std::string words = stopped["verdict"].toString().toStdString();
    EXPECT_EQ(words.rfind("Устройство по адресу 50 отвечало на каждый запрос до ", 0), 0u) << words;
    EXPECT_NE(words.find("затем запросов без ответа: 2."), std::string::npos) << words;
    EXPECT_EQ(words.find("помехами"), std::string::npos) << words;

    device.set_fault(sim::Fault::late);
    const ProcessResult late = cli({"--stats", "--json", "status"});
    EXPECT_EQ(late.exit_code, 1);
    const QJsonObject own = parsed(late.out)["stats"].toArray()[0].toObject();
    EXPECT_EQ(own["condition"].toString(), "late");
    EXPECT_EQ(own["late"].toInt(), 1);
    EXPECT_NEAR(own["late_by_max_ms"].toInt(), 100, 60);
    EXPECT_EQ(own["echo_only"].toInt(), 0);
    EXPECT_EQ(own["port_gone"].toInt(), 0);
    const ProcessResult text = cli({"--stats", "status"});
    EXPECT_NE(text.out.find(", после тайм-аута 1 (до "), std::string::npos) << text.out;
}

// --log FILE: a first line that says when, where and by what, then one line per exchange, appended run after
// run; a file that cannot be opened stops the program before anything is sent.
TEST_F(CliTest, LogWritesEveryExchange) {
    const std::string path = make_file(0);
    ASSERT_EQ(cli({"--log", path, "status"}).exit_code, 0);
    ASSERT_EQ(cli({"--log", path, "--address", "49", "play", "1"}).exit_code, 1);
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0].rfind("Журнал обмена · ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" · порт " + device.port() + " · 115200 бит/с · tonalit-cli " TONALIT_VERSION),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("  50  03  reg_masterdev = 0  ответ  "), std::string::npos) << lines[1];
    EXPECT_NE(lines[4].find("  50  03  reg_state = 3  ответ  "), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find("\t32 03 00 09 00 01 51 CB | "), std::string::npos) << lines[4];
    EXPECT_EQ(lines[5].rfind("Журнал обмена · ", 0), 0u);
    EXPECT_NE(lines[6].find("  49  03  reg_masterdev ?  нет ответа  "), std::string::npos) << lines[6];
    // The wall clock: HH:MM:SS.mmm
    EXPECT_EQ(lines[1][2], ':');
    EXPECT_EQ(lines[1][5], ':');
    EXPECT_EQ(lines[1][8], '.');

    device.clear_log();
    const ProcessResult refused = cli({"--log", "/no/such/folder/x.log", "status"});
    EXPECT_EQ(refused.exit_code, 3);
    EXPECT_EQ(refused.err, "Не удалось писать журнал в файл /no/such/folder/x.log: нет такой папки.\n");
    EXPECT_TRUE(device.log().empty());
}

// --log onto a FIFO: with a reader it gets the log; with none the open does not wait for one, it is refused
// before anything is sent (it used to hang there).
TEST_F(CliTest, LogOntoAFifoNeverWaitsForItsReader) {
    const std::string fifo = make_file(0);
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const ProcessResult unread = cli({"--log", fifo, "status"});
    EXPECT_EQ(unread.exit_code, 3);
    EXPECT_EQ(unread.err, "Не удалось писать журнал в файл " + fifo + ": у канала нет читающей программы.\n");
    EXPECT_TRUE(take_log().empty());

    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const ProcessResult read = cli({"--log", fifo, "status"});
    std::string logged(65536, '\0');
    const ssize_t got = ::read(reader, logged.data(), logged.size());
    ::close(reader);
    EXPECT_EQ(read.exit_code, 0) << read.err;
    logged.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    const std::vector<std::string> lines = lines_of(logged);
    ASSERT_EQ(lines.size(), 5u) << logged;
    EXPECT_EQ(lines[0].rfind("Журнал обмена · ", 0), 0u) << lines[0];
    EXPECT_NE(lines[4].find("  50  03  reg_state = 3  ответ  "), std::string::npos) << lines[4];
}

// Results that did not reach their reader fail the run, with a word on standard error: a full disk, or a pipe
// whose reader is gone (which used to kill the program silently by SIGPIPE). No further device is started.
TEST_F(CliTest, AFailedWriteOfTheResultsIsAFailure) {
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        bool closed_pipe; // else /dev/full
        std::string said;
    };
    const std::string full = "tonalit-cli: результаты не записаны в стандартный вывод: нет места на устройстве.\n";
    const std::string gone = "tonalit-cli: результаты не записаны в стандартный вывод: читатель закрыл канал.\n";
    const std::vector<Case> cases = {
        {"help onto a full disk", {"--help"}, false, full},
        {"status onto a full disk", {"--port", device.port(), "status"}, false, full},
        {"a list into a closed pipe",
         {"--port", device.port(), "--address", "50,51", "status"},
         true,
         "Прервано: не начато на 1 из 2 устройств.\n" + gone},
        {"json into a closed pipe", {"--port", device.port(), "--json", "list"}, true, gone},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int out = -1;
        if (c.closed_pipe) {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            ::close(ends[0]);
            out = ends[1];
        } else {
            out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        }
        ASSERT_GE(out, 0);
        const ProcessResult result = run_program(TONALIT_CLI_PROGRAM, c.arguments, {}, {}, out);
        ::close(out);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, c.said);
        for (const Request &request : take_log())
            EXPECT_EQ(request.address, 50) << request.text();
    }
}

} // namespace
} // namespace tonalit::test
