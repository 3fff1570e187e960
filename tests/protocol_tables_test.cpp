// The register protocol's plain rules, with no line: word order, the slot report's size, the exception
// names, number texts, port names, the frame table, what the reader takes from the bytes that came and drops,
// and the wait outcomes the operator is told. They need no pseudo-terminal, so they run under Wine as well.

#include "control_texts.h"
#include "frame_bytes.h"
#include "frame_table.h"
#include "handshake.h"
#include "line_reader.h"
#include "link.h"
#include "modbus_exception.h"
#include "number_text.h"
#include "port_name.h"
#include "registers.h"
#include "word_order.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tonalit::test {
namespace {

TEST(WordOrder, SizesGoOutHighHalfFirst) {
    const SizeHalves h = size_halves(70000);
    EXPECT_EQ(h.high, 0x0001);
    EXPECT_EQ(h.low, 0x1170);
}

struct ReportCase {
    std::uint16_t word0, word1;
    const char *text;
};

class ReportDecode : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ReportDecode, LowHalfFirstAndAllOnesIsEmpty) {
    EXPECT_EQ(control_texts::report_size_text(GetParam().word0, GetParam().word1), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportDecode,
                         ::testing::Values(ReportCase{0xFFFF, 0xFFFF, "Пусто"}, ReportCase{0xFFFF, 0x0000, "65535"},
                                           ReportCase{0x0000, 0x0001, "65536"}, ReportCase{0x1234, 0x0001, "70196"},
                                           ReportCase{0xFFFE, 0xFFFF, "4294967294"}, ReportCase{0, 0, "0"}));

TEST(WordOrder, ChunkPacksEarlierByteLowWithZeroFiller) {
    const std::uint8_t bytes[] = {0x41, 0x42, 0x43};
    std::uint16_t regs[2] = {0xAAAA, 0xAAAA};
    ASSERT_EQ(pack_chunk(bytes, 3, regs), 2);
    EXPECT_EQ(regs[0], 0x4241);
    EXPECT_EQ(regs[1], 0x0043);
    std::uint8_t back[3] = {};
    unpack_chunk(regs, 3, back);
    EXPECT_EQ(std::vector<std::uint8_t>(back, back + 3), std::vector<std::uint8_t>(bytes, bytes + 3));
}

// Every exception code the operator may see, named from the one table; one without a name keeps its number.
TEST(ExceptionNames, EveryCodeOfTheTableAndNoneElse) {
    const std::vector<std::pair<int, std::string>> names{
        {1, "функция не поддерживается"},
        {2, "регистр недоступен"},
        {3, "значение отвергнуто"},
        {4, "отказ устройства"},
        {5, "принято, выполняется"},
        {6, "устройство занято"},
        {10, "у шлюза нет пути к устройству"},
        {11, "устройство за шлюзом не ответило"},
    };
    for (const auto &[code, name] : names) {
        EXPECT_EQ(exception_name(code), name);
        EXPECT_EQ(exception_text(code), "исключение " + std::to_string(code) + " (" + name + ")");
    }
    for (int code : {0, 7, 8, 9, 12, 255}) {
        EXPECT_EQ(exception_name(code), "");
        EXPECT_EQ(exception_text(code), "исключение " + std::to_string(code));
    }
    EXPECT_EQ(refusal_text(6), "Устройство отвергло запрос: исключение 6 (устройство занято).");
    // A wait that did not end on a refusal says only what it said.
    Link closed;
    EXPECT_EQ(describe(WaitOutcome::silent, closed), "Устройство не отвечает.");
    EXPECT_EQ(describe(WaitOutcome::idle, closed), "");
}

// Byte counts are written one way wherever the operator reads them.
TEST(NumberText, GroupsOfThreeDigits) {
    const std::vector<std::pair<std::int64_t, std::string>> cases{
        {0, "0"},
        {999, "999"},
        {1000, "1 000"},
        {16800, "16 800"},
        {70001, "70 001"},
        {1234567, "1 234 567"},
        {2147483647, "2 147 483 647"},
        {-5, "0"},
    };
    for (const auto &[value, text] : cases)
        EXPECT_EQ(grouped_number(value), text) << value;
}

TEST(NumberText, ParsesSignedDecimalOrThrowsNamingTheText) {
    EXPECT_EQ(parse_int("50"), 50);
    EXPECT_EQ(parse_int("050"), 50);
    EXPECT_EQ(parse_int("-1"), -1);
    EXPECT_EQ(parse_int("+7"), 7);
    EXPECT_EQ(parse_int("2147483647"), 2147483647);
    EXPECT_EQ(parse_int("-2147483648"), -2147483647 - 1);
    for (const char *bad : {"", "-", "abc", "12a", " 5", "5 ", "99999999999", "2147483648", "0x10"}) {
        try {
            parse_int(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const ConversionError &e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + bad + "'"), std::string::npos) << e.what();
        }
    }
}

struct PortCase {
    const char *typed;
    const char *linux_name;
    const char *windows_name;
};

class PortNames : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortNames, ComNamesMapPerPlatformOthersAsTyped) {
    EXPECT_EQ(system_port_name(GetParam().typed, PortPlatform::linux_like), GetParam().linux_name);
    EXPECT_EQ(system_port_name(GetParam().typed, PortPlatform::windows), GetParam().windows_name);
    EXPECT_EQ(port_name_fault(GetParam().typed), PortNameFault::none);
}

INSTANTIATE_TEST_SUITE_P(Names, PortNames,
                         ::testing::Values(PortCase{"COM1", "/dev/ttyS0", "\\\\.\\COM1"},
                                           PortCase{"COM2", "/dev/ttyS1", "\\\\.\\COM2"},
                                           PortCase{"COM9", "/dev/ttyS8", "\\\\.\\COM9"},
                                           PortCase{"COM10", "/dev/ttyS9", "\\\\.\\COM10"},
                                           PortCase{"COM55", "/dev/ttyS54", "\\\\.\\COM55"},
                                           PortCase{"/dev/ttyUSB0", "/dev/ttyUSB0", "/dev/ttyUSB0"},
                                           PortCase{"/dev/ttyUSB12345", "/dev/ttyUSB12345", "/dev/ttyUSB12345"},
                                           PortCase{"COM0", "COM0", "COM0"}, PortCase{"com3", "com3", "com3"}));

// Any length the system takes: a stable name of an adapter is 50 to 70 characters.
TEST(PortNames, OnlyTheEmptyNameIsRefusedByItsLength) {
    EXPECT_EQ(port_name_fault(""), PortNameFault::empty);
    EXPECT_EQ(port_name_fault("/dev/serial/by-id/usb-Vendor_USB_UART_A50285BI-if00-port0"), PortNameFault::none);
    EXPECT_EQ(port_name_fault(std::string(4000, 'x')), PortNameFault::none);
}

// --- The line's hygiene: byte sequences in, what is taken and what is dropped

struct ScanCase {
    const char *name;
    const char *request;
    EchoState echo;
    const char *received;
    AnswerScan::Result result;
    const char *answer; // the bytes taken as the answer
    int noise, echo_bytes;
    bool echo_found;
};

void PrintTo(const ScanCase &c, std::ostream *os) { *os << c.name; }

class HygieneScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(HygieneScan, TakesTheAnswerAndDropsEchoAndNoise) {
    const ScanCase &c = GetParam();
    const AnswerScan scan = scan_answer(from_hex(c.request), c.echo, from_hex(c.received));
    EXPECT_EQ(scan.result, c.result);
    const LineBytes received = from_hex(c.received);
    if (scan.result == AnswerScan::Result::answer) {
        EXPECT_EQ(LineBytes(received.begin() + static_cast<std::ptrdiff_t>(scan.answer_begin),
                            received.begin() + static_cast<std::ptrdiff_t>(scan.answer_end)),
                  from_hex(c.answer));
    }
    EXPECT_EQ(scan.noise_bytes, c.noise);
    EXPECT_EQ(scan.echo_bytes, c.echo_bytes);
    EXPECT_EQ(scan.echo_found, c.echo_found);
}

using R = AnswerScan::Result;
INSTANTIATE_TEST_SUITE_P(
    Bytes, HygieneScan,
    ::testing::Values(
        ScanCase{"clean", read_request, EchoState::absent, read_answer, R::answer, read_answer, 0, 0, false},
        ScanCase{"half_an_answer", read_request, EchoState::absent, "32 03 02 00", R::incomplete, "", 0, 0, false},
        ScanCase{"one_zero_before", read_request, EchoState::absent, "00 32 03 02 00 0C BC 45", R::answer, read_answer,
                 1, 0, false},
        ScanCase{"two_ff_before", read_request, EchoState::absent, "FF FF 32 03 02 00 0C BC 45", R::answer, read_answer,
                 2, 0, false},
        // A third byte of noise is taken as the frame's address: the frame fails its checks later.
        ScanCase{"three_before_are_no_noise", read_request, EchoState::absent, "00 00 00 32 03 02 00 0C BC 45",
                 R::answer, "00 32 03 02 00", 2, 0, false},
        ScanCase{"bytes_after_are_left", read_request, EchoState::absent, "32 03 02 00 0C BC 45 00", R::answer,
                 read_answer, 0, 0, false},
        ScanCase{"echo_found", read_request, EchoState::unknown, "32 03 00 06 00 01 61 C8 32 03 02 00 0C BC 45",
                 R::answer, read_answer, 0, 8, true},
        ScanCase{"no_echo_found", read_request, EchoState::unknown, read_answer, R::answer, read_answer, 0, 0, false},
        ScanCase{"echo_then_noise", read_request, EchoState::present, "32 03 00 06 00 01 61 C8 00 32 03 02 00 0C BC 45",
                 R::answer, read_answer, 1, 8, true},
        ScanCase{"noise_then_echo", read_request, EchoState::present, "00 32 03 00 06 00 01 61 C8 32 03 02 00 0C BC 45",
                 R::answer, read_answer, 1, 8, true},
        ScanCase{"echo_only_so_far", read_request, EchoState::present, "32 03 00 06 00 01 61 C8", R::incomplete, "", 0,
                 8, true},
        // The echo is looked for on every exchange: it may appear after the line was found without one, and
        // vanish after it was found.
        ScanCase{"echo_appears", read_request, EchoState::absent, "32 03 00 06 00 01 61 C8 32 03 02 00 0C BC 45",
                 R::answer, read_answer, 0, 8, true},
        ScanCase{"echo_vanishes", read_request, EchoState::present, read_answer, R::answer, read_answer, 0, 0, false},
        ScanCase{"write_many_echo_appears", write_many_request, EchoState::absent,
                 "32 10 00 0E 00 01 02 00 07 A6 4D 32 10 00 0E 00 01 65 C9", R::answer, write_many_answer, 0, 11, true},
        ScanCase{"echo_differs", read_request, EchoState::present, "32 03 00 46 00 01 61 C8 32 03 02 00 0C BC 45",
                 R::collision, "", 0, 0, false},
        // A write of one register is answered with itself: one copy alone may be its answer or its echo, which
        // the reader decides by the echo state and the time the copy came; a second copy shows the first was
        // the echo, whatever the state.
        ScanCase{"write_lone_copy", write_request, EchoState::unknown, write_request, R::lone_copy, write_request, 0, 0,
                 false},
        ScanCase{"write_lone_copy_echo_present", write_request, EchoState::present, "00 32 06 00 05 00 01 5D C8",
                 R::lone_copy, write_request, 1, 0, false},
        ScanCase{"write_echo_present", write_request, EchoState::present,
                 "32 06 00 05 00 01 5D C8 32 06 00 05 00 01 5D C8", R::answer, write_request, 0, 8, true},
        ScanCase{"write_echo_appears", write_request, EchoState::absent,
                 "32 06 00 05 00 01 5D C8 00 32 06 00 05 00 01 5D C8", R::answer, write_request, 1, 8, true},
        ScanCase{"write_second_copy_on_its_way", write_request, EchoState::absent, "32 06 00 05 00 01 5D C8 32 06",
                 R::incomplete, "", 0, 8, true},
        ScanCase{"write_echo_then_refusal", write_request, EchoState::absent, "32 06 00 05 00 01 5D C8 32 86 02 33 AE",
                 R::answer, "32 86 02 33 AE", 0, 8, true},
        ScanCase{"exception", read_request, EchoState::absent, "32 83 04 B0 FC", R::answer, "32 83 04 B0 FC", 0, 0,
                 false},
        // 0x00 may be the address itself: a frame for address 0 is never taken for noise.
        ScanCase{"zero_is_the_address", "00 03 00 06 00 01 65 DA", EchoState::absent, "00 03 02 00 0C 85 81", R::answer,
                 "00 03 02 00 0C 85 81", 0, 0, false},
        ScanCase{"longer_than_any_frame", read_request, EchoState::absent, "32 03 FE 00", R::garbled, "", 0, 0, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FrameTable, AnswerLengthFromTheHeaderAsTheLibraryFramesIt) {
    struct Case {
        std::vector<std::uint8_t> header;
        std::optional<std::size_t> length;
        bool may_be_the_devices; // may begin an answer to the panel's requests
    };
    const Case cases[] = {
        {{0x32}, 0u, true},
        {{0x32, 0x03}, 0u, true}, // the byte count is needed
        {{0x32, 0x03, 0x04}, 9u, true},
        {{0x32, 0x03, 0x03}, 8u, true},           // an odd count frames all the same: the check refuses it
        {{0x32, 0x03, 0xFC}, std::nullopt, true}, // past the longest frame
        {{0x32, 0x06}, 8u, true},
        {{0x32, 0x10}, 8u, true},
        {{0x32, 0x90}, 5u, true},
        {{0x32, 0x84}, 5u, true}, // an exception frames as one whatever its function
        {{0x32, 0x04, 0x02}, 7u, false},
        {{0x32, 0x2B}, 5u, false},
        {{0x00, 0x03, 0x02}, 7u, false}, // the broadcast address answers nothing
        {{0xF8, 0x03, 0x02}, 7u, false},
    };
    for (const Case &c : cases) {
        const std::string header = "header of " + std::to_string(c.header.size()) + " bytes, function " +
                                   std::to_string(c.header.size() > 1 ? c.header[1] : 0);
        EXPECT_EQ(frame::answer_length(c.header.data(), c.header.size()), c.length) << header;
        EXPECT_EQ(frame::may_begin_answer(c.header.data(), c.header.size()), c.may_be_the_devices) << header;
    }
}

TEST(HygieneScan, SilenceIsThreeAndAHalfCharactersUpTo19200) {
    EXPECT_EQ(frame_silence(9600).count(), 3645);
    EXPECT_EQ(frame_silence(19200).count(), 1822);
    EXPECT_EQ(frame_silence(38400).count(), 1750);
    EXPECT_EQ(frame_silence(115200).count(), 1750);
}

TEST(Outcomes, OnlySilentAndStuckAreToldToTheOperator) {
    EXPECT_EQ(describe(WaitOutcome::silent), "Устройство не отвечает.");
    // Every poll was answered "busy": the device is heard, and does not finish its command.
    EXPECT_EQ(describe(WaitOutcome::stuck), "Устройство отвечает, но не завершает команду.");
    for (auto quiet : {WaitOutcome::idle, WaitOutcome::stopped, WaitOutcome::closed})
        EXPECT_EQ(describe(quiet), "");
}

} // namespace
} // namespace tonalit::test
