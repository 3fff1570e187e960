// The exchange log: each exchange with the simulated device as one decoded line. The store and the lines'
// texts from hand-made exchanges are in exchange_log_tables_test.cpp.

#include "control_texts.h"
#include "exchange_log.h"
#include "registers.h"
#include "rtu_crc.h"
#include "sim_fixture.h"

#include <gmock/gmock.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

namespace tonalit::test {
namespace {

using ::testing::HasSubstr;

class ExchangeLogTest : public SimFixture {
protected:
    void SetUp() override {
        SimFixture::SetUp();
        state.link.set_exchange_observer([this](const Exchange &e) { log.record(e); });
    }
    LogLine only_line() {
        auto lines = log.take_new();
        EXPECT_EQ(lines.size(), 1u);
        return lines.empty() ? LogLine{} : lines.front()->line();
    }
    ExchangeLog log;
};

TEST_F(ExchangeLogTest, GoodAnswersAreDecodedByName) {
    device.set_reg(reg_volume, 12);
    std::uint16_t value = 0;
    ASSERT_TRUE(state.link.read_register(reg_volume, value));
    LogLine line = only_line();
    EXPECT_THAT(line.text, HasSubstr("  50  03  reg_volume = 12  ответ  "));
    EXPECT_EQ(line.hex, "32 03 00 06 00 01 61 C8 | 32 03 02 00 0C BC 45");

    state.link.write_register(reg_cmd, cmd_play);
    line = only_line();
    EXPECT_THAT(line.text, HasSubstr("  50  06  reg_cmd ← cmd_play (3)  ответ  "));
    // The echo of a write single is the request itself.
    EXPECT_EQ(line.hex.substr(0, 23), line.hex.substr(26));

    const std::uint16_t words[3] = {1, 2, 3};
    state.link.write_registers(reg_data, 3, words);
    EXPECT_THAT(only_line().text, HasSubstr("10  reg_data..reg_data+2 ← 1, 2, 3  ответ"));
    EXPECT_EQ(log.counters().sent, 3u);
    EXPECT_EQ(log.counters().good, 3u);
}

struct FaultCase {
    const char *name;
    sim::Fault fault;
    const char *text; // what the line says of the answer
    const char *hex_tail;
};
void PrintTo(const FaultCase &c, std::ostream *os) { *os << c.name; }

class ExchangeLogFaults : public ExchangeLogTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ExchangeLogFaults, FailedAnswersSayHowTheyFailed) {
    device.set_fault(GetParam().fault);
    std::uint16_t value = 0;
    EXPECT_FALSE(state.link.read_register(reg_temp, value));
    const LogLine line = only_line();
    EXPECT_THAT(line.text, HasSubstr(std::string("reg_temp ?  ") + GetParam().text + "  "));
    EXPECT_THAT(line.hex, ::testing::EndsWith(GetParam().hex_tail));
    EXPECT_EQ(log.counters().failed, 1u);
    EXPECT_EQ(log.counters().good, 0u);
}

INSTANTIATE_TEST_SUITE_P(, ExchangeLogFaults,
                         ::testing::Values(FaultCase{"silent", sim::Fault::silent, "нет ответа", "00 08 00 01 00 0B"},
                                           FaultCase{"exception", sim::Fault::exception,
                                                     "исключение 4 (отказ устройства)", "| 32 83 04 B0 FC"},
                                           // The garbled answer's own bytes.
                                           FaultCase{"bad_crc", sim::Fault::bad_crc, "ошибка CRC",
                                                     "00 08 00 01 00 0B | 32 03 02 00 00 BC BF"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The adapter's echo is noted once, where it was found, and marked in every line; noise before and after the
// answers is marked where it was dropped.
TEST_F(ExchangeLogTest, EchoAndNoiseAreMarkedInTheBytes) {
    sim::LineFaults line;
    line.echo = true;
    line.noise_before = 1;
    line.noise_after = 1;
    device.set_line_faults(line);
    device.set_reg(reg_volume, 12);
    std::uint16_t value = 0;
    ASSERT_TRUE(state.link.read_register(reg_volume, value));
    ASSERT_TRUE(state.link.read_register(reg_volume, value));
    const auto lines = log.take_new();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0]->text(), HasSubstr(std::string("  ") + control_texts::echo_note));
    const std::string request = "32 03 00 06 00 01 61 C8", answer = "32 03 02 00 0C BC 45";
    EXPECT_EQ(lines[1]->hex(), request + " | эхо[" + request + "] шум[00] " + answer);
    // The noise after the first answer was dropped in the silence before the second request.
    EXPECT_EQ(lines[2]->hex(), "шум[00] " + request + " | эхо[" + request + "] шум[00] " + answer);
}

// A pseudo-terminal has no adapter: nothing is noted and nothing counts as an error. A note is a line of its
// own that no counter counts.
TEST_F(ExchangeLogTest, AdapterNoteOnlyWhereTheSystemHasATimer) {
    EXPECT_EQ(adapter_note(state.link), "");
    log.note("Таймер задержки адаптера: 16 мс");
    const LogLine line = only_line();
    EXPECT_THAT(line.text, HasSubstr("  Таймер задержки адаптера: 16 мс"));
    EXPECT_EQ(line.hex, "");
    EXPECT_EQ(log.counters().sent, 0u);
    EXPECT_EQ(log.counters().failed, 0u);
}

} // namespace
} // namespace tonalit::test
