// The link against the simulated device over a real pty: its open and failure cases, the line's hygiene on a
// real line, what the reader tells of each exchange, the wait forms and their bounds. The plain rules are in
// protocol_tables_test.cpp.

#include "control_texts.h"
#include "frame_bytes.h"
#include "frame_table.h"
#include "handshake.h"
#include "line_reader.h"
#include "line_settings.h"
#include "link.h"
#include "modbus_exception.h"
#include "number_text.h"
#include "port_link_folder.h"
#include "port_name.h"
#include "registers.h"
#include "rtu_crc.h"
#include "sim_fixture.h"
#include "word_order.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace tonalit::test {
namespace {

TEST(LinkOpen, RefusesBadNamesAndAddressesBeforeOpening) {
    Link link;
    EXPECT_EQ(link.open("", 115200, 50), OpenResult::setup_failed);
    EXPECT_EQ(link.open("tcp://", 115200, 50), OpenResult::setup_failed);
    EXPECT_EQ(link.open("/dev/nothere", 115200, 50), OpenResult::open_failed);
    EXPECT_EQ(link.open_errno(), ENOENT);
    sim::Device device;
    EXPECT_EQ(link.open(device.port(), 115200, -1), OpenResult::setup_failed);
    EXPECT_EQ(link.open(device.port(), 115200, 248), OpenResult::setup_failed);
    EXPECT_FALSE(link.is_open());
    std::uint16_t value = 0;
    EXPECT_FALSE(link.read_register(reg_volume, value));
    EXPECT_TRUE(device.log().empty());
}

// libmodbus 3.1 takes a device name of any length: a stable name of 60 characters opens the device behind it.
TEST(LinkOpen, LongStableNameOpensTheDevice) {
    sim::Device device;
    const test::PortLinkFolder link_folder(device.port());
    ASSERT_EQ(link_folder.path().size(), 60u);
    Link link;
    ASSERT_EQ(link.open(link_folder.path(), 115200, device.address()), OpenResult::opened);
    std::uint16_t value = 0;
    EXPECT_TRUE(link.read_register(reg_volume, value));
    EXPECT_EQ(device.log().size(), 1u);
}

TEST(LinkOpen, UnknownSpeedOpensAt9600) {
    sim::Device device;
    Link link;
    ASSERT_EQ(link.open(device.port(), 115200, 50), OpenResult::opened);
    EXPECT_EQ(line_settings(device).speed, B115200);
    ASSERT_EQ(link.open(device.port(), 14400, 50), OpenResult::opened);
    EXPECT_EQ(line_settings(device).speed, B9600);
    EXPECT_EQ(link.slave(), 50);
}

TEST(LinkOpen, ChunkBytesOnTheLineRunHighByteFirst) {
    // A bare pty pair with nothing answering: the frame is read raw from the master side.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    termios raw{};
    tcgetattr(master, &raw);
    cfmakeraw(&raw);
    tcsetattr(master, TCSANOW, &raw);
    Link link;
    ASSERT_EQ(link.open(ptsname(master), 115200, 50), OpenResult::opened);
    const std::uint8_t bytes[] = {0x41, 0x42, 0x43};
    std::uint16_t regs[2];
    // The request goes out on a thread of its own: it waits for an answer that never comes, and the
    // frame is read while it waits.
    std::thread sender([&] { link.write_registers(reg_data, pack_chunk(bytes, 3, regs), regs); });
    std::vector<std::uint8_t> frame;
    pollfd pfd{master, POLLIN, 0};
    while (frame.size() < 13 && poll(&pfd, 1, 2000) > 0) {
        std::uint8_t buf[64];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0)
            break;
        frame.insert(frame.end(), buf, buf + n);
    }
    sender.join();
    ASSERT_EQ(frame.size(), 13u);
    frame.resize(11); // without the CRC
    EXPECT_EQ(frame, (std::vector<std::uint8_t>{50, 0x10, 0, reg_data, 0, 2, 4, 0x42, 0x41, 0x00, 0x43}));
    link.close();
    ::close(master);
}

class LinkRequests : public SimFixture {};

TEST_F(LinkRequests, AddressSwitchAppliesToTheNextRequestAndRefusesOutOfRange) {
    state.link.set_slave(service_address);
    state.link.write_register(reg_cmd, cmd_net_reset);
    state.link.set_slave(50);
    state.link.write_register(reg_remote, 0);
    state.link.set_slave(248);
    state.link.write_register(reg_remote, 1);
    EXPECT_EQ(take_log(), (std::vector<sim::Request>{write(reg_cmd, cmd_net_reset, service_address),
                                                     write(reg_remote, 0), write(reg_remote, 1)}));
}

TEST_F(LinkRequests, FailedReadLeavesValueAndLateAnswerIsNeverTakenForTheNext) {
    device.set_reg(reg_volume, 11);
    device.set_reg(reg_temp, 22);
    device.set_fault(sim::Fault::late);
    std::uint16_t value = 7;
    EXPECT_FALSE(state.link.read_register(reg_volume, value));
    EXPECT_EQ(value, 7);
    device.set_fault(sim::Fault::none);
    ASSERT_TRUE(state.link.read_register(reg_temp, value));
    EXPECT_EQ(value, 22);
}

TEST_F(LinkRequests, CorruptedAnswerIsRefusedAndTheNextReadIsClean) {
    device.set_reg(reg_volume, 11);
    device.set_reg(reg_temp, 22);
    device.set_fault(sim::Fault::bad_crc);
    std::uint16_t value = 7;
    EXPECT_FALSE(state.link.read_register(reg_volume, value));
    device.set_fault(sim::Fault::none);
    ASSERT_TRUE(state.link.read_register(reg_temp, value));
    EXPECT_EQ(value, 22);
}

// --- Imperfect lines: repeats, the whole-answer bound, turnaround noise, exception 11

struct RepeatCase {
    const char *name;
    int reg;
    int lost_answers;
    bool answered;      // what the write returns
    std::size_t copies; // the requests the device received
};

void PrintTo(const RepeatCase &c, std::ostream *os) { *os << c.name; }

class WriteRepeats : public SimFixture, public ::testing::WithParamInterface<RepeatCase> {};

// The device carries out every copy; only the answers are lost.
TEST_P(WriteRepeats, RepeatableWritesGoAgainUpToTwiceCommandsNever) {
    const RepeatCase &c = GetParam();
    device.set_line_faults(fault_on(is(write(c.reg, 0)), sim::FrameFault::lose_answer, 1, c.lost_answers));
    EXPECT_EQ(state.link.write_register(c.reg, 0), c.answered);
    EXPECT_EQ(take_log(), std::vector<sim::Request>(c.copies, write(c.reg, 0)));
}

INSTANTIATE_TEST_SUITE_P(Registers, WriteRepeats,
                         ::testing::Values(RepeatCase{"data_answered", reg_data, 0, true, 1},
                                           RepeatCase{"data_one_lost", reg_data, 1, true, 2},
                                           RepeatCase{"window_end_two_lost", reg_data + 119, 2, true, 3},
                                           RepeatCase{"arg_three_lost", reg_arg, 3, false, 3},
                                           RepeatCase{"cmd_one_lost", reg_cmd, 1, false, 1},
                                           RepeatCase{"remote_one_lost", reg_remote, 1, false, 1},
                                           RepeatCase{"address_one_lost", reg_addr, 1, false, 1}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinkRequests, WriteMultipleIntoTheDataWindowIsRepeatedAsAWhole) {
    device.set_line_faults(fault_on([](const sim::Request &) { return true; }, sim::FrameFault::garble_answer));
    const std::uint16_t values[3] = {1, 2, 3};
    EXPECT_TRUE(state.link.write_registers(reg_data, 3, values));
    const sim::Request sent{50, 0x10, reg_data, {1, 2, 3}};
    EXPECT_EQ(take_log(), (std::vector<sim::Request>{sent, sent}));
}

// An exception answer is a refusal, code 11 (gateway target) as much as 1 to 10: never repeated.
TEST_F(LinkRequests, ExceptionAnswersAreNotRepeatedUpToCodeEleven) {
    for (std::uint8_t code : {1, 4, 10, 11}) {
        SCOPED_TRACE(int(code));
        sim::Options options;
        options.fault = sim::Fault::exception;
        options.exception_code = code;
        sim::Device refusing(options);
        Link link;
        ASSERT_EQ(link.open(refusing.port(), 115200, 50), OpenResult::opened);
        EXPECT_FALSE(link.write_register(reg_data, 5));
        EXPECT_EQ(refusing.log().size(), 1u);
        EXPECT_EQ(link.exception_answers(), 1u);
        EXPECT_EQ(link.last_exception_code(), code);
        // What the box says after a wait that this device ended.
        EXPECT_EQ(describe(WaitOutcome::silent, link), "Устройство не отвечает.\n" + refusal_text(code));
    }
}

// A header announcing 251 data bytes that then come a byte every 0.45 s kept a read for minutes while the
// time-out ran between bytes; the whole answer is now bounded by the response time-out.
TEST_F(LinkRequests, TrickledAnswerFailsWithinTheResponseTimeOut) {
    sim::LineFaults line;
    line.trickle = true;
    device.set_line_faults(line);
    std::uint16_t value = 7;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(state.link.read_register(reg_volume, value));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s); // catches the old hang of 0.45 s per byte
    EXPECT_EQ(value, 7);
    device.set_line_faults({});
    device.set_reg(reg_temp, 22);
    ASSERT_TRUE(state.link.read_register(reg_temp, value));
    EXPECT_EQ(value, 22);
}

// One byte of noise after every answer: each answer is kept, also once a lost answer has made the link hold
// the next answers against the line.
TEST_F(LinkRequests, StrayByteAfterEachAnswerIsDiscarded) {
    device.set_reg(reg_volume, 11);
    device.set_reg(reg_temp, 22);
    sim::LineFaults line;
    line.stray_byte = true;
    int requests = 0;
    line.pick = [&requests](const sim::Request &) {
        return ++requests == 3 ? sim::FrameFault::lose_answer : sim::FrameFault::none;
    };
    device.set_line_faults(line);
    std::uint16_t value = 0;
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const int reg = i % 2 == 0 ? reg_volume : reg_temp;
        EXPECT_EQ(state.link.read_register(reg, value), i != 2);
        if (i != 2) {
            EXPECT_EQ(value, reg == reg_volume ? 11 : 22);
        }
    }
    EXPECT_TRUE(state.link.write_register(reg_remote, 1));
}

// A copy of each answer right behind it cannot be told from a device a step behind: the answers are refused
// rather than risk another request's value, and the link is in step again once the copies stop.
TEST_F(LinkRequests, DuplicatedAnswersNeverGiveAnotherRequestsValue) {
    device.set_reg(reg_volume, 11);
    device.set_reg(reg_temp, 22);
    sim::LineFaults line;
    line.duplicate = true;
    device.set_line_faults(line);
    for (int i = 0; i < 6; ++i) {
        std::uint16_t value = 0;
        const int reg = i % 2 == 0 ? reg_volume : reg_temp;
        if (state.link.read_register(reg, value)) {
            EXPECT_EQ(value, reg == reg_volume ? 11 : 22) << i;
        }
    }
    device.set_line_faults({});
    std::uint16_t value = 0;
    ASSERT_TRUE(state.link.read_register(reg_temp, value));
    EXPECT_EQ(value, 22);
}

// --- The line's hygiene on a real line: the adapter's echo, noise around the answers

// Every exchange as the link's observer saw it.
struct Exchanges {
    std::vector<Exchange> seen;
    Link::ExchangeObserver observer() {
        return [this](const Exchange &e) { seen.push_back(e); };
    }
    int total(int Exchange::*field) const {
        int sum = 0;
        for (const Exchange &e : seen)
            sum += e.*field;
        return sum;
    }
};

struct ProfileLinkCase {
    const char *name;
    std::function<void(sim::LineFaults &)> set;
    int noise_per_answer, echo_per_request;
};

void PrintTo(const ProfileLinkCase &c, std::ostream *os) { *os << c.name; }

class LineReaderOnALine : public SimFixture, public ::testing::WithParamInterface<ProfileLinkCase> {
protected:
    LineReaderOnALine() : SimFixture(paced()) {}
    static sim::Options paced() {
        sim::Options options;
        options.line_speed = 115200;
        options.latency_ms = 10; // a device's working time: its answers come well after an echo
        return options;
    }
};

// Reads and writes alternate, so that noise after one answer meets the next request.
TEST_P(LineReaderOnALine, EveryAnswerIsTakenAndTheDroppedBytesCounted) {
    const ProfileLinkCase &c = GetParam();
    sim::LineFaults line;
    c.set(line);
    device.set_line_faults(line);
    device.set_reg(reg_volume, 11);
    Exchanges exchanges;
    state.link.set_exchange_observer(exchanges.observer());
    constexpr int rounds = 5;
    for (int i = 0; i < rounds; ++i) {
        std::uint16_t value = 0;
        ASSERT_TRUE(state.link.read_register(reg_volume, value)) << i;
        EXPECT_EQ(value, 11);
        const std::uint16_t data[2] = {1, 2};
        ASSERT_TRUE(state.link.write_registers(reg_data, 2, data)) << i;
        ASSERT_TRUE(state.link.write_register(reg_remote, 1)) << i;
    }
    EXPECT_EQ(state.link.failed_requests(), 0u);
    EXPECT_EQ(take_log().size(), 3u * rounds);
    // The noise after the last answer is still on the line.
    EXPECT_GE(exchanges.total(&Exchange::noise_bytes), c.noise_per_answer * (3 * rounds - 1));
    EXPECT_LE(exchanges.total(&Exchange::noise_bytes), c.noise_per_answer * 3 * rounds);
    // The first write of one register cannot show the echo; every request after the first read does.
    EXPECT_EQ(exchanges.total(&Exchange::echo_bytes) > 0, c.echo_per_request > 0);
    for (std::size_t i = 0; i < exchanges.seen.size(); ++i) {
        const Exchange &e = exchanges.seen[i];
        EXPECT_EQ(e.echo_bytes, c.echo_per_request ? static_cast<int>(e.sent_bytes.size()) : 0) << i;
        EXPECT_EQ(e.echo_found, c.echo_per_request > 0 && i == 0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, LineReaderOnALine,
    ::testing::Values(ProfileLinkCase{"clean", [](sim::LineFaults &) {}, 0, 0},
                      ProfileLinkCase{"echo", [](sim::LineFaults &l) { l.echo = true; }, 0, 1},
                      ProfileLinkCase{"zero_before", [](sim::LineFaults &l) { l.noise_before = 1; }, 1, 0},
                      ProfileLinkCase{"two_ff_before",
                                      [](sim::LineFaults &l) {
                                          l.noise_before = 2;
                                          l.noise_value = 0xFF;
                                      },
                                      2, 0},
                      ProfileLinkCase{"zero_after", [](sim::LineFaults &l) { l.noise_after = 1; }, 1, 0},
                      ProfileLinkCase{"two_after", [](sim::LineFaults &l) { l.noise_after = 2; }, 2, 0},
                      ProfileLinkCase{"echo_and_noise_both_sides",
                                      [](sim::LineFaults &l) {
                                          l.echo = true;
                                          l.noise_before = 1;
                                          l.noise_after = 1;
                                      },
                                      2, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// The echo is looked for on every exchange: once it vanishes the answer is taken, and an echo that comes back
// differing from the request is a collision that fails the request.
TEST_F(LinkRequests, EchoThatVanishesLeavesTheAnswerAndOneThatDiffersIsACollision) {
    sim::LineFaults line;
    line.echo = true;
    device.set_line_faults(line);
    device.set_reg(reg_volume, 12);
    std::uint16_t value = 0;
    ASSERT_TRUE(state.link.read_register(reg_volume, value)); // finds the echo
    Exchanges exchanges;
    state.link.set_exchange_observer(exchanges.observer());
    device.set_line_faults({});
    EXPECT_TRUE(state.link.read_register(reg_volume, value));
    EXPECT_EQ(value, 12);
    line.echo_damaged_first = true;
    device.set_line_faults(line);
    EXPECT_FALSE(state.link.read_register(reg_volume, value));
    ASSERT_EQ(exchanges.seen.size(), 2u);
    EXPECT_EQ(exchanges.seen[0].outcome, ExchangeOutcome::answered);
    EXPECT_EQ(exchanges.seen[1].outcome, ExchangeOutcome::collision);
    EXPECT_TRUE(state.link.read_register(reg_volume, value));
    EXPECT_EQ(value, 12);
}

// --- What the reader tells of each exchange, on a terminal where a script plays the device

// A bare pty whose other side a script answers: for the n-th request, the bytes to send and when (ms after
// the request came). Closing it makes the port vanish under the link.
class ScriptedLine {
public:
    struct Burst {
        int after_ms;
        LineBytes bytes;
    };
    using Script = std::function<std::vector<Burst>(const LineBytes &request, int n)>;

    explicit ScriptedLine(Script script) : script_(std::move(script)) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master_);
        unlockpt(master_);
        termios raw{};
        tcgetattr(master_, &raw);
        cfmakeraw(&raw);
        tcsetattr(master_, TCSANOW, &raw);
        path_ = ptsname(master_);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedLine() {
        stop_ = true;
        thread_.join();
        hang_up();
    }
    const std::string &path() const { return path_; }
    void hang_up() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

private:
    void serve() {
        LineBytes rx;
        int n = 0;
        while (!stop_ && master_ >= 0) {
            pollfd pfd{master_, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0 || (pfd.revents & POLLIN) == 0)
                continue;
            std::uint8_t buffer[256];
            const ssize_t got = ::read(master_, buffer, sizeof buffer);
            if (got <= 0)
                continue;
            rx.insert(rx.end(), buffer, buffer + got);
            if (rx.size() < 8)
                continue;
            const auto came = std::chrono::steady_clock::now();
            for (const Burst &burst : script_(rx, n++)) {
                std::this_thread::sleep_until(came + std::chrono::milliseconds(burst.after_ms));
                if (master_ >= 0) [[maybe_unused]]
                    ssize_t w = ::write(master_, burst.bytes.data(), burst.bytes.size());
            }
            rx.clear();
        }
    }

    Script script_;
    int master_ = -1;
    std::string path_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct ReaderCase {
    const char *name;
    std::vector<ScriptedLine::Burst> reply; // to the read of reg_volume at 50
    ExchangeOutcome outcome;
};

void PrintTo(const ReaderCase &c, std::ostream *os) { *os << c.name; }

class ReaderClassifies : public ::testing::TestWithParam<ReaderCase> {};

// One read each; whatever came, the outcome names it, and only an answer gives a value.
TEST_P(ReaderClassifies, EveryExchangeByWhatCameBack) {
    const ReaderCase &c = GetParam();
    ScriptedLine line([&](const LineBytes &, int) { return c.reply; });
    Link link;
    ASSERT_EQ(link.open(line.path(), 115200, 50), OpenResult::opened);
    Exchanges exchanges;
    link.set_exchange_observer(exchanges.observer());
    std::uint16_t value = 7;
    EXPECT_EQ(link.read_register(reg_volume, value), c.outcome == ExchangeOutcome::answered);
    EXPECT_EQ(value, c.outcome == ExchangeOutcome::answered ? 12 : 7);
    ASSERT_EQ(exchanges.seen.size(), 1u);
    const Exchange &e = exchanges.seen[0];
    EXPECT_EQ(e.outcome, c.outcome);
    const bool answer = c.outcome == ExchangeOutcome::answered || c.outcome == ExchangeOutcome::exception ||
                        c.outcome == ExchangeOutcome::bad_crc;
    EXPECT_EQ(e.answer_time.has_value(), answer);
    if (c.outcome == ExchangeOutcome::late) {
        // The answer's last byte came 100 ms after the time-out.
        EXPECT_GE(e.late_by.count(), 80);
        EXPECT_LE(e.late_by.count(), 400);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ReaderClassifies,
    ::testing::Values(
        ReaderCase{"answer", {{0, from_hex(read_answer)}}, ExchangeOutcome::answered},
        ReaderCase{"nothing", {}, ExchangeOutcome::silent},
        // One or two bytes of a floating line are noise, not an answer.
        ReaderCase{"a_lone_zero", {{0, from_hex("00")}}, ExchangeOutcome::silent},
        ReaderCase{"two_ff", {{0, from_hex("FF FF")}}, ExchangeOutcome::silent},
        // Bytes of a wrong speed: no frame, but something answered.
        ReaderCase{"one_junk_byte", {{0, from_hex("5A")}}, ExchangeOutcome::garbled},
        ReaderCase{"three_junk_bytes", {{0, from_hex("5A 13 C7")}}, ExchangeOutcome::garbled},
        ReaderCase{
            "twelve_junk_bytes", {{0, from_hex("E6 1C 80 F8 00 9E 78 E0 06 FE 18 66")}}, ExchangeOutcome::garbled},
        // A damaged byte count makes the rest look short.
        ReaderCase{"damaged_byte_count", {{0, from_hex("32 03 09 00 0C BC 45")}}, ExchangeOutcome::garbled},
        ReaderCase{"bad_crc", {{0, from_hex("32 03 02 00 0C BC 46")}}, ExchangeOutcome::bad_crc},
        ReaderCase{"exception", {{0, from_hex("32 83 02 30 FE")}}, ExchangeOutcome::exception},
        ReaderCase{"echo_only", {{0, from_hex(read_request)}}, ExchangeOutcome::echo_only},
        ReaderCase{"late", {{600, from_hex(read_answer)}}, ExchangeOutcome::late},
        // A repeater's copy of an earlier answer, then this one: which is this request's is unknown.
        ReaderCase{"two_frames",
                   {{0, from_hex("32 03 02 00 19 7D 8A")}, {0, from_hex(read_answer)}},
                   ExchangeOutcome::out_of_step}),
    [](const auto &info) { return std::string(info.param.name); });

// An answer time runs from the request's end on the line to the answer's last byte, whatever the link
// waited for after a failure before it.
TEST(ReaderTimes, AnswerTimeIsTheDevicesNotTheWaitsAfterAFailure) {
    ScriptedLine line([](const LineBytes &, int n) {
        return n == 0 ? std::vector<ScriptedLine::Burst>{}
                      : std::vector<ScriptedLine::Burst>{{30, from_hex(read_answer)}};
    });
    Link link;
    ASSERT_EQ(link.open(line.path(), 115200, 50), OpenResult::opened);
    Exchanges exchanges;
    link.set_exchange_observer(exchanges.observer());
    std::uint16_t value = 0;
    EXPECT_FALSE(link.read_register(reg_volume, value));
    EXPECT_TRUE(link.read_register(reg_volume, value));
    ASSERT_EQ(exchanges.seen.size(), 2u);
    EXPECT_FALSE(exchanges.seen[0].answer_time);
    ASSERT_TRUE(exchanges.seen[1].answer_time);
    EXPECT_GE(exchanges.seen[1].answer_time->count(), 29000);
    EXPECT_LT(exchanges.seen[1].answer_time->count(), 200000);
}

// A write's lone copy, the echo state absent: far sooner than the device's fastest answer it is the echo that
// has just appeared (the device's copy is awaited, none comes: echo only); a first answer a few ms slow, as on a
// loaded machine, makes no quick copy suspect.
// At 9600 bit/s a request takes 8.3 ms on the line, and no answer can end sooner than 12 ms after it (t3.5 and the
// answer's own bytes). A copy too early to be any answer and far sooner than the device's answers is suspect; one
// a device could have sent is its answer, however slow the device was before. The times are from the write.
TEST(ReaderWriteCopy, OnlyACopyFarSoonerThanTheDevicesAnswersIsSuspect) {
    struct Case {
        int read_ms, copy_ms;
        bool suspect;
    };
    // Three reads first: the device's fastest answer is their quickest, so one read that the machine's load
    // holds back does not make the device look slower than it is. At 9600 bit/s a copy is too soon for any
    // answer between 7.3 ms (the request's end, less a byte) and 12.3 ms: the suspect copy comes at the start of
    // that band, as load can only make it later.
    constexpr int reads = 3;
    for (const auto &[read_ms, copy_ms, suspect] : {Case{40, 8, true}, Case{12, 10, false}, Case{100, 30, false}}) {
        ScriptedLine line([&](const LineBytes &request, int n) {
            return std::vector<ScriptedLine::Burst>{
                {n < reads ? read_ms : copy_ms, n < reads ? from_hex(read_answer) : request}};
        });
        Link link;
        ASSERT_EQ(link.open(line.path(), 9600, 50), OpenResult::opened);
        std::uint16_t value = 0;
        for (int i = 0; i < reads; ++i)
            ASSERT_TRUE(link.read_register(reg_volume, value));
        EXPECT_EQ(link.write_register(reg_remote, 1), !suspect) << read_ms << " / " << copy_ms;
        EXPECT_EQ(link.last_outcome(), suspect ? ExchangeOutcome::echo_only : ExchangeOutcome::answered)
            << read_ms << " / " << copy_ms;
    }
}

// A terminal with no line behind it on a loaded machine: the first answers held back, then a write's answer at
// once, as soon as an echo would come. The read that follows shows no echo, so that copy was the device's
// answer: the write is confirmed, and later quick copies are no longer suspect.
TEST(ReaderWriteCopy, ASuspectCopyIsTheAnswerWhenAReadShowsNoEcho) {
    constexpr int reads = 3;
    ScriptedLine line([&](const LineBytes &request, int n) {
        const bool read = request[1] == 0x03;
        // The reads after the first ones come as soon as a line at 9600 bit/s allows; each write's copy ends
        // after the request did, but sooner than any answer could (see above).
        return std::vector<ScriptedLine::Burst>{
            {read ? (n < reads ? 40 : 15) : 8, read ? from_hex(read_answer) : request}};
    });
    Link link;
    ASSERT_EQ(link.open(line.path(), 9600, 50), OpenResult::opened);
    std::uint16_t value = 0;
    for (int i = 0; i < reads; ++i)
        ASSERT_TRUE(link.read_register(reg_volume, value));
    Exchanges exchanges;
    link.set_exchange_observer(exchanges.observer());

    EXPECT_TRUE(link.write_register(reg_remote, 1));
    ASSERT_EQ(exchanges.seen.size(), 2u);
    EXPECT_EQ(exchanges.seen[0].outcome, ExchangeOutcome::echo_only);
    EXPECT_TRUE(exchanges.seen[0].copy_suspected);
    EXPECT_EQ(exchanges.seen[1].function, 0x03);
    EXPECT_EQ(exchanges.seen[1].first_register, reg_remote);
    EXPECT_EQ(exchanges.seen[1].outcome, ExchangeOutcome::answered);

    exchanges.seen.clear();
    EXPECT_TRUE(link.write_register(reg_remote, 0));
    ASSERT_EQ(exchanges.seen.size(), 1u);
    EXPECT_EQ(exchanges.seen[0].outcome, ExchangeOutcome::answered);
    EXPECT_FALSE(exchanges.seen[0].copy_suspected);
}

// The same for a write of a new bus address, which the device takes at once: the read that settles its copy asks
// the new address, as the old one no longer answers.
TEST(ReaderWriteCopy, ANewAddressIsSettledAtTheNewAddress) {
    constexpr int reads = 3;
    ScriptedLine line([&](const LineBytes &request, int n) {
        if (request[1] != 0x03)
            return std::vector<ScriptedLine::Burst>{{8, request}};
        if (n >= reads && request[0] != 51)
            return std::vector<ScriptedLine::Burst>{}; // moved: the old address is silent
        LineBytes answer{request[0], 0x03, 0x02, 0x00, request[0]};
        append_rtu_crc(answer);
        return std::vector<ScriptedLine::Burst>{{n < reads ? 40 : 15, answer}};
    });
    Link link;
    ASSERT_EQ(link.open(line.path(), 9600, 50), OpenResult::opened);
    std::uint16_t value = 0;
    for (int i = 0; i < reads; ++i)
        ASSERT_TRUE(link.read_register(reg_addr, value));
    Exchanges exchanges;
    link.set_exchange_observer(exchanges.observer());

    EXPECT_TRUE(link.write_register(reg_addr, 51));
    ASSERT_EQ(exchanges.seen.size(), 2u);
    EXPECT_TRUE(exchanges.seen[0].copy_suspected);
    EXPECT_EQ(exchanges.seen[1].address, 51);
    EXPECT_EQ(exchanges.seen[1].outcome, ExchangeOutcome::answered);
    EXPECT_EQ(link.slave(), 50); // the caller moves the link, as before
}

// A terminal on a loaded machine whose first answers are writes: the first copy held back 40 ms, the next ones
// at once, as soon as an echo would come. A lone copy may itself be an echo, so its time is not the device's:
// no copy is judged against it, and each write is confirmed by its own copy with no read after it.
TEST(ReaderWriteCopy, ALoneCopyHeldBackSetsNoAnswerTimeToJudgeTheNextBy) {
    ScriptedLine line([&](const LineBytes &request, int n) {
        const bool read = request[1] == 0x03;
        return std::vector<ScriptedLine::Burst>{{n == 0 ? 40 : 1, read ? from_hex(read_answer) : request}};
    });
    Link link;
    ASSERT_EQ(link.open(line.path(), 115200, 50), OpenResult::opened);
    Exchanges exchanges;
    link.set_exchange_observer(exchanges.observer());
    EXPECT_TRUE(link.write_register(reg_data, 0));
    EXPECT_TRUE(link.write_register(reg_cmd, cmd_slot_info));
    EXPECT_TRUE(link.write_register(reg_remote, 1));
    ASSERT_EQ(exchanges.seen.size(), 3u);
    for (const Exchange &e : exchanges.seen) {
        EXPECT_EQ(e.function, 0x06);
        EXPECT_EQ(e.outcome, ExchangeOutcome::answered);
        EXPECT_FALSE(e.copy_suspected);
    }
}

// A port that vanishes under the link is told as gone, and the link closes: nothing more is sent on it.
TEST(ReaderPortGone, HangUpClosesTheLinkAtOnce) {
    std::atomic<ScriptedLine *> self{nullptr};
    ScriptedLine line([&](const LineBytes &, int n) {
        if (n == 1)
            self.load()->hang_up();
        return std::vector<ScriptedLine::Burst>{{0, from_hex(read_answer)}};
    });
    self = &line;
    Link link;
    ASSERT_EQ(link.open(line.path(), 115200, 50), OpenResult::opened);
    std::uint16_t value = 0;
    ASSERT_TRUE(link.read_register(reg_volume, value));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(link.read_register(reg_volume, value));
    EXPECT_EQ(link.last_outcome(), ExchangeOutcome::port_gone);
    EXPECT_FALSE(link.is_open());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)); // a hang only
    EXPECT_FALSE(link.write_register(reg_remote, 1));
}

// --- A write of one register through an adapter whose echo comes and goes: the line paced at its speed, so
// that an echo comes sooner than any answer could.

struct EchoCase {
    const char *name;
    std::function<void(sim::LineFaults &)> set;
    bool device_hears_the_write; // false: the line loses every request after the connect's read
    bool confirmed;              // what the write may return: never true when the device got nothing
    ExchangeOutcome outcome;
};

void PrintTo(const EchoCase &c, std::ostream *os) { *os << c.name; }

class EchoComesAndGoes : public SimFixture, public ::testing::WithParamInterface<EchoCase> {
protected:
    EchoComesAndGoes() : SimFixture(paced()) {}
    // At 9600 bit/s no answer can end sooner than 12 ms after its request, so an echo stands clear of any answer
    // even when a loaded machine delays it by a few milliseconds.
    static constexpr int speed = 9600;
    static sim::Options paced() {
        sim::Options options;
        options.line_speed = speed;
        options.latency_ms = 10; // a device's working time: its answers come well after an echo
        return options;
    }
    void SetUp() override { ASSERT_EQ(state.link.open(device.port(), speed, device.address()), OpenResult::opened); }
};

TEST_P(EchoComesAndGoes, AnEchoIsNeverTakenForTheConfirmation) {
    const EchoCase &c = GetParam();
    sim::LineFaults line;
    c.set(line);
    if (!c.device_hears_the_write) {
        auto count = std::make_shared<int>(0);
        line.pick = [count](const sim::Request &) {
            return ++*count > 1 ? sim::FrameFault::lose_request : sim::FrameFault::none;
        };
    }
    device.set_line_faults(line);
    std::uint16_t value = 0;
    state.link.read_register(reg_volume, value); // as the connect does
    Exchanges exchanges;
    state.link.set_exchange_observer(exchanges.observer());
    EXPECT_EQ(state.link.write_register(reg_remote, 1), c.confirmed);
    EXPECT_EQ(device.reg(reg_remote), c.device_hears_the_write ? 1 : 0);
    ASSERT_FALSE(exchanges.seen.empty());
    EXPECT_EQ(exchanges.seen.back().outcome, c.outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, EchoComesAndGoes,
    ::testing::Values(
        EchoCase{"no_echo", [](sim::LineFaults &) {}, true, true, ExchangeOutcome::answered},
        EchoCase{"no_echo_device_deaf", [](sim::LineFaults &) {}, false, false, ExchangeOutcome::silent},
        EchoCase{"echo_from_start", [](sim::LineFaults &l) { l.echo = true; }, true, true, ExchangeOutcome::answered},
        EchoCase{"echo_from_start_device_deaf", [](sim::LineFaults &l) { l.echo = true; }, false, false,
                 ExchangeOutcome::echo_only},
        // The connect's read found no echo; it appears with the write.
        EchoCase{"echo_appears", [](sim::LineFaults &l) { l.echo = true, l.echo_from = 2; }, true, true,
                 ExchangeOutcome::answered},
        EchoCase{"echo_appears_device_deaf", [](sim::LineFaults &l) { l.echo = true, l.echo_from = 2; }, false, false,
                 ExchangeOutcome::echo_only},
        // The echo goes after the read: a lone copy then is the echo's or the answer's, never a confirmation.
        EchoCase{"echo_vanishes", [](sim::LineFaults &l) { l.echo = true, l.echo_for = 1; }, true, false,
                 ExchangeOutcome::echo_only},
        EchoCase{"damaged_first_echo", [](sim::LineFaults &l) { l.echo = l.echo_damaged_first = true; }, true, true,
                 ExchangeOutcome::answered},
        EchoCase{"damaged_first_echo_device_deaf", [](sim::LineFaults &l) { l.echo = l.echo_damaged_first = true; },
                 false, false, ExchangeOutcome::echo_only}),
    [](const auto &info) { return std::string(info.param.name); });

// The four wait forms, run the same way: the stop flag they see and the pump they get.
enum class Form { stoppable, pumped, blocking, pumped_stop };

WaitOutcome run_wait(Form form, PanelState &state, const Pump &pump, WaitBounds bounds) {
    switch (form) {
    case Form::stoppable:
        return wait_idle_stoppable(state.link, state.stop_requested, pump, bounds);
    case Form::pumped:
        return wait_idle_pumped(state.link, pump, bounds);
    case Form::blocking:
        return wait_idle_blocking(state.link, bounds);
    case Form::pumped_stop:
        return wait_idle_pumped_stop(state.link, state.stop_requested, pump, bounds);
    }
    return WaitOutcome::idle;
}

std::string form_name(const ::testing::TestParamInfo<Form> &info) {
    const char *names[] = {"stoppable", "pumped", "blocking", "pumped_stop"};
    return names[static_cast<int>(info.param)];
}

class WaitForms : public SimFixture, public ::testing::WithParamInterface<Form> {
protected:
    int reads_of_cmd() {
        int n = 0;
        for (const auto &r : take_log())
            n += r == read(reg_cmd) ? 1 : 0;
        return n;
    }
};

TEST_P(WaitForms, IdleDeviceEndsAfterExactlyOneRead) {
    int pumps = 0;
    EXPECT_EQ(run_wait(
                  GetParam(), state, [&] { ++pumps; }, state.bounds.chunk),
              WaitOutcome::idle);
    EXPECT_EQ(reads_of_cmd(), 1);
    EXPECT_EQ(pumps, GetParam() == Form::blocking ? 0 : 1);
}

TEST_P(WaitForms, BusyDeviceIsPolledUntilIdle) {
    device.set_busy_polls(3);
    state.link.write_register(reg_cmd, cmd_stop);
    take_log();
    EXPECT_EQ(run_wait(
                  GetParam(), state, [] {}, state.bounds.chunk),
              WaitOutcome::idle);
    EXPECT_EQ(reads_of_cmd(), 4);
}

TEST_P(WaitForms, SilentDeviceEndsAsSilentAtItsBound) {
    device.set_fault(sim::Fault::silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_wait(
                  GetParam(), state, [] {}, state.bounds.chunk),
              WaitOutcome::silent);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 3s);
    EXPECT_LT(took, 6s);
}

TEST_P(WaitForms, DeviceThatNeverClearsTheCommandEndsAsStuck) {
    device.set_fault(sim::Fault::never_idle);
    state.link.write_register(reg_cmd, cmd_stop);
    EXPECT_EQ(run_wait(
                  GetParam(), state, [] {}, quick_bounds()),
              WaitOutcome::stuck);
}

TEST_P(WaitForms, ExceptionAnswersEndAsSilent) {
    device.set_fault(sim::Fault::exception);
    EXPECT_EQ(run_wait(
                  GetParam(), state, [] {}, quick_bounds()),
              WaitOutcome::silent);
}

INSTANTIATE_TEST_SUITE_P(AllForms, WaitForms,
                         ::testing::Values(Form::stoppable, Form::pumped, Form::blocking, Form::pumped_stop),
                         form_name);

class PumpedWaits : public WaitForms {};

TEST_P(PumpedWaits, ClosingTheLinkInThePumpEndsTheWaitWithNoRequestAfter) {
    device.set_busy_polls(1000);
    state.link.write_register(reg_cmd, cmd_stop);
    take_log();
    int pumps = 0;
    const Pump close_on_second = [&] {
        if (++pumps == 2)
            state.link.close();
    };
    EXPECT_EQ(run_wait(GetParam(), state, close_on_second, state.bounds.chunk), WaitOutcome::closed);
    EXPECT_EQ(reads_of_cmd(), 2);
}

INSTANTIATE_TEST_SUITE_P(Pumped, PumpedWaits, ::testing::Values(Form::stoppable, Form::pumped, Form::pumped_stop),
                         form_name);

class StopFlag : public SimFixture {};

TEST_F(StopFlag, StoppableClearsAnEarlierStopAndPollsUntilIdle) {
    device.set_busy_polls(2);
    state.link.write_register(reg_cmd, cmd_stop);
    take_log();
    state.stop_requested = true;
    EXPECT_EQ(wait_idle_stoppable(
                  state.link, state.stop_requested, [] {}, state.bounds.slot_report),
              WaitOutcome::idle);
    EXPECT_FALSE(state.stop_requested);
    EXPECT_EQ(take_log().size(), 3u);
}

TEST_F(StopFlag, PumpedStopReadsOnceWhenTheFlagIsAlreadyUp) {
    device.set_busy_polls(5);
    state.link.write_register(reg_cmd, cmd_stop);
    take_log();
    state.stop_requested = true;
    EXPECT_EQ(wait_idle_pumped_stop(
                  state.link, state.stop_requested, [] {}, state.bounds.commit),
              WaitOutcome::stopped);
    EXPECT_TRUE(state.stop_requested);
    EXPECT_EQ(take_log(), std::vector<sim::Request>{read(reg_cmd)});
}

TEST_F(StopFlag, StopRaisedInThePumpEndsTheStoppableWaitBeforeTheNextRead) {
    device.set_busy_polls(5);
    state.link.write_register(reg_cmd, cmd_stop);
    take_log();
    EXPECT_EQ(wait_idle_stoppable(
                  state.link, state.stop_requested, [&] { state.stop_requested = true; }, state.bounds.slot_report),
              WaitOutcome::stopped);
    EXPECT_EQ(take_log(), std::vector<sim::Request>{read(reg_cmd)});
}

} // namespace
} // namespace tonalit::test
