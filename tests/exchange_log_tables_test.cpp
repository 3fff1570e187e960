// The exchange log with no line: the bounded store and its counters, and the text and bytes of every kind of
// exchange as the log, its file and the CLI write them. They need no pseudo-terminal, so they run under Wine too.

#include "control_texts.h"
#include "exchange_log.h"
#include "registers.h"
#include "rtu_crc.h"

#include <gmock/gmock.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace tonalit::test {
namespace {

using ::testing::HasSubstr;

TEST(ExchangeLogStore, KeepsTheLastLinesAndCountsSinceReset) {
    const auto epoch = std::chrono::steady_clock::now();
    ExchangeLog log(epoch);
    Exchange e;
    e.address = 50;
    e.function = 0x06;
    e.sent = e.ended = epoch;
    for (int i = 0; i < static_cast<int>(ExchangeLog::capacity) + 5; ++i) {
        e.first_register = reg_state;
        e.values = {static_cast<std::uint16_t>(i)};
        log.record(e);
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), ExchangeLog::capacity);
    EXPECT_THAT(lines.front().text, HasSubstr("reg_state ← 5  "));
    EXPECT_EQ(log.take_new().size(), ExchangeLog::capacity);
    EXPECT_TRUE(log.take_new().empty());
    EXPECT_EQ(log.counters().sent, ExchangeLog::capacity + 5);

    log.reset_counters();
    log.clear();
    EXPECT_EQ(log.counters().sent, 0u);
    EXPECT_TRUE(log.lines().empty());
}

// One table of exchanges as the link reports them, over a serial line and over TCP, and the text and bytes
// their log lines have had since the log first formatted every exchange as it came: what the window shows,
// saves and writes must stay exactly these.
struct LineCase {
    const char *name;
    Exchange exchange;
    std::string text; // after the wall-clock time
    std::string hex;
};

using Bytes = std::vector<std::uint8_t>;

// A chunk's request as its bytes read: the header, each word's two bytes, the CRC; then the device's answer.
std::string chunk_hex(const std::vector<std::uint16_t> &words, const char *crc) {
    std::string text = "32 10 00 0A 00 78 F0";
    for (std::uint16_t word : words) {
        char bytes[8];
        std::snprintf(bytes, sizeof bytes, " %02X %02X", word >> 8, word & 0xFF);
        text += bytes;
    }
    return text + " " + crc + " | 32 10 00 0A 00 78 E5 EA";
}

Bytes framed(Bytes frame) {
    append_rtu_crc(frame);
    return frame;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// An exchange at address 50, sent 1.5 s after the log's epoch and ended round_trip_ms later.
Exchange exchange_of(int function, int first, std::vector<std::uint16_t> values, ExchangeOutcome outcome,
                     int round_trip_ms) {
    Exchange e;
    e.address = 50;
    e.function = function;
    e.first_register = first;
    e.values = std::move(values);
    e.outcome = outcome;
    e.sent = std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(1500);
    e.ended = e.sent + std::chrono::microseconds(round_trip_ms * 1000 + 400);
    return e;
}

Exchange on_line(Exchange e, Bytes received, std::vector<ByteRole> roles = {}, Bytes noise_before = {}) {
    e.sent_bytes =
        framed(Bytes{0x32, static_cast<std::uint8_t>(e.function), 0, static_cast<std::uint8_t>(e.first_register), 0,
                     static_cast<std::uint8_t>(e.values.empty() ? 0 : e.values[0])});
    e.received_bytes = std::move(received);
    e.received_roles =
        roles.empty() ? std::vector<ByteRole>(e.received_bytes.size(), ByteRole::answer) : std::move(roles);
    e.noise_before = std::move(noise_before);
    return e;
}

std::vector<ByteRole> runs(std::initializer_list<std::pair<ByteRole, std::size_t>> parts) {
    std::vector<ByteRole> roles;
    for (const auto &[role, count] : parts)
        roles.insert(roles.end(), count, role);
    return roles;
}

std::vector<LineCase> line_cases() {
    using O = ExchangeOutcome;
    const Bytes volume_answer = framed({0x32, 0x03, 0x02, 0x00, 0x0C});
    std::vector<LineCase> cases;
    {
        Exchange e = on_line(exchange_of(0x03, reg_volume, {1}, O::answered, 7), volume_answer);
        e.answer = {12};
        cases.push_back({"serial_good_read", e, "  50  03  reg_volume = 12  ответ  7 мс",
                         "32 03 00 06 00 01 61 C8 | 32 03 02 00 0C BC 45"});
    }
    {
        Exchange e = exchange_of(0x06, reg_cmd, {cmd_play}, O::answered, 3);
        e = on_line(e, {});
        e.received_bytes = e.sent_bytes;
        e.received_roles.assign(e.received_bytes.size(), ByteRole::answer);
        cases.push_back({"serial_command", e, "  50  06  reg_cmd ← cmd_play (3)  ответ  3 мс",
                         "32 06 00 02 00 03 6D C8 | 32 06 00 02 00 03 6D C8"});
        // The same lone copy where the adapter has echoed before: it may have been the echo.
        e.echo_doubt = true;
        cases.push_back({"serial_command_echo_doubt", e, "  50  06  reg_cmd ← cmd_play (3)  ответ (эхо?)  3 мс",
                         "32 06 00 02 00 03 6D C8 | 32 06 00 02 00 03 6D C8"});
    }
    std::vector<std::uint16_t> serial_chunk_words(chunk_max_registers);
    for (std::size_t i = 0; i < serial_chunk_words.size(); ++i)
        serial_chunk_words[i] = static_cast<std::uint16_t>(0x0101 * i);
    const std::vector<std::uint16_t> tcp_chunk_words(chunk_max_registers, 0xA5A5);
    {
        const std::vector<std::uint16_t> &words = serial_chunk_words;
        Exchange e = exchange_of(0x10, reg_data, words, O::answered, 25);
        Bytes frame{0x32, 0x10, 0x00, reg_data, 0x00, chunk_max_registers, 2 * chunk_max_registers};
        for (std::uint16_t w : words)
            frame.insert(frame.end(), {static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)});
        e.sent_bytes = framed(frame);
        e.received_bytes = framed({0x32, 0x10, 0x00, reg_data, 0x00, chunk_max_registers});
        e.received_roles.assign(e.received_bytes.size(), ByteRole::answer);
        cases.push_back({"serial_chunk", e, "  50  10  reg_data..reg_data+119 ← 120 рег.  ответ  25 мс",
                         chunk_hex(serial_chunk_words, "3F AF")});
    }
    {
        Exchange e =
            on_line(exchange_of(0x03, reg_temp, {1}, O::bad_crc, 9), {0x32, 0x03, 0x02, 0x00, 0x00, 0xBC, 0xBF});
        cases.push_back({"serial_garbled", e, "  50  03  reg_temp ?  ошибка CRC  9 мс",
                         "32 03 00 08 00 01 00 0B | 32 03 02 00 00 BC BF"});
    }
    {
        Exchange e = on_line(exchange_of(0x03, reg_volume, {1}, O::answered, 8), {});
        e.received_bytes = joined({e.sent_bytes, volume_answer});
        e.received_roles = runs({{ByteRole::echo, e.sent_bytes.size()}, {ByteRole::answer, volume_answer.size()}});
        e.answer = {12};
        e.echo_found = true;
        e.echo_bytes = static_cast<int>(e.sent_bytes.size());
        cases.push_back({"serial_echo", e, "  50  03  reg_volume = 12  ответ  8 мс",
                         "32 03 00 06 00 01 61 C8 | эхо[32 03 00 06 00 01 61 C8] 32 03 02 00 0C BC 45"});
    }
    {
        Exchange e =
            on_line(exchange_of(0x03, reg_volume, {1}, O::answered, 8), joined({{0x00}, volume_answer, {0xFF, 0x7F}}),
                    runs({{ByteRole::noise, 1}, {ByteRole::answer, volume_answer.size()}, {ByteRole::dropped, 2}}),
                    {0x00, 0xFE});
        e.answer = {12};
        e.noise_bytes = 3;
        cases.push_back({"serial_noise", e, "  50  03  reg_volume = 12  ответ  8 мс",
                         "шум[00 FE] 32 03 00 06 00 01 61 C8 | шум[00] 32 03 02 00 0C BC 45 отброшено[FF 7F]"});
    }
    {
        Exchange e = on_line(exchange_of(0x03, reg_volume, {1}, O::exception, 4), framed({0x32, 0x83, 0x04}));
        e.exception_code = 4;
        cases.push_back({"serial_exception", e, "  50  03  reg_volume ?  исключение 4 (отказ устройства)  4 мс",
                         "32 03 00 06 00 01 61 C8 | 32 83 04 B0 FC"});
    }
    cases.push_back({"serial_silent", on_line(exchange_of(0x03, reg_state, {1}, O::silent, 300), {}),
                     "  50  03  reg_state ?  нет ответа  300 мс", "32 03 00 09 00 01 51 CB"});
    {
        Exchange e =
            on_line(exchange_of(0x03, reg_state, {1}, O::out_of_step, 6), framed({0x32, 0x03, 0x02, 0x00, 0x05}));
        e.answer = {5};
        cases.push_back({"serial_out_of_step", e, "  50  03  reg_state = 5  отброшен: ответ на прежний запрос  6 мс",
                         "32 03 00 09 00 01 51 CB | 32 03 02 00 05 7C 43"});
    }
    cases.push_back({"serial_bad_answer",
                     on_line(exchange_of(0x03, reg_state, {1}, O::garbled, 6), framed({0x33, 0x03, 0x02, 0x00, 0x05})),
                     "  50  03  reg_state ?  неверный ответ  6 мс", "32 03 00 09 00 01 51 CB | 33 03 02 00 05 41 83"});
    {
        Exchange e = on_line(exchange_of(0x06, reg_remote, {1}, O::collision, 2), {});
        e.received_bytes = e.sent_bytes;
        e.received_bytes[3] ^= 0x40;
        e.received_roles.assign(e.received_bytes.size(), ByteRole::echo);
        cases.push_back({"serial_collision", e,
                         "  50  06  reg_remote ← 1  столкновение на линии: эхо запроса искажено  2 мс",
                         "32 06 00 05 00 01 5D C8 | эхо[32 06 00 45 00 01 5D C8]"});
    }
    {
        Exchange e = exchange_of(0x03, reg_data, {4}, O::answered, 12);
        e.answer = {1, 0, 0x12, 0x3456};
        cases.push_back({"tcp_slot_report", e, "  50  03  reg_data..reg_data+3 = 1, 0, 18, 13398  ответ  12 мс",
                         "32 03 00 0A 00 04 61 C8 | 32 03 08 00 01 00 00 00 12 34 56 43 A8"});
    }
    {
        Exchange e = exchange_of(0x03, 0, {reg_data}, O::answered, 12);
        e.answer = {50, 4, 0, 3, 0, 1, 12, 0, 31, 2};
        cases.push_back(
            {"tcp_long_read", e, "  50  03  reg_addr..reg_state = 10 рег.  ответ  12 мс",
             "32 03 00 00 00 0A C0 0E | 32 03 14 00 32 00 04 00 00 00 03 00 00 00 01 00 0C 00 00 00 1F 00 02 A0 BE"});
    }
    cases.push_back({"tcp_write_several", exchange_of(0x10, reg_data, {1, 2, 3}, O::answered, 5),
                     "  50  10  reg_data..reg_data+2 ← 1, 2, 3  ответ  5 мс",
                     "32 10 00 0A 00 03 06 00 01 00 02 00 03 5E 92 | 32 10 00 0A 00 03 A5 C9"});
    cases.push_back({"tcp_chunk", exchange_of(0x10, reg_data, tcp_chunk_words, O::answered, 30),
                     "  50  10  reg_data..reg_data+119 ← 120 рег.  ответ  30 мс", chunk_hex(tcp_chunk_words, "81 24")});
    {
        Exchange e = exchange_of(0x06, reg_cmd, {cmd_erase}, O::exception, 4);
        e.exception_code = 11;
        cases.push_back({"tcp_exception", e,
                         "  50  06  reg_cmd ← cmd_erase (6)  исключение 11 (устройство за шлюзом не ответило)  4 мс",
                         "32 06 00 02 00 06 AD CB | 32 86 0B F3 A8"});
    }
    cases.push_back({"tcp_silent", exchange_of(0x06, reg_arg, {240}, O::silent, 1000),
                     "  50  06  reg_arg ← 240  нет ответа  1000 мс", "32 06 00 03 00 F0 7C 4D"});
    cases.push_back({"tcp_garbled", exchange_of(0x03, reg_temp, {1}, O::bad_crc, 9),
                     "  50  03  reg_temp ?  ошибка CRC  9 мс", "32 03 00 08 00 01 00 0B | ?"});
    cases.push_back({"tcp_unknown_register_and_command", exchange_of(0x06, 300, {99}, O::answered, 1),
                     "  50  06  рег. 300 ← 99  ответ  1 мс", "32 06 01 2C 00 63 0C 15 | 32 06 01 2C 00 63 0C 15"});
    return cases;
}

bool wall_clock_like(const std::string &text) {
    static const std::string shape = "00:00:00.000";
    if (text.size() != shape.size())
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if ((shape[i] == '0') != (std::isdigit(static_cast<unsigned char>(text[i])) != 0))
            return false;
    return true;
}

// Each exchange recorded into the log while its file is written: the lines taken, the lines kept (a save) and
// the file's lines all say what the table says, the echo's note before the exchange that found it, and so does
// the line the CLI writes.
TEST(ExchangeLogLines, TextAndBytesOfEveryKindOfExchange) {
    const auto epoch = std::chrono::steady_clock::time_point{};
    const std::vector<LineCase> cases = line_cases();
    ExchangeLog log(epoch);
    const std::string path = ::testing::TempDir() + "exchange_log_lines.txt";
    std::remove(path.c_str());
    ASSERT_EQ(log.start_file_at(path), "");
    for (const LineCase &c : cases)
        log.record(c.exchange);
    log.stop_file();
    ASSERT_TRUE(log.flush_file()); // the writer's thread writes what was recorded before the stop

    std::vector<std::string> expected; // text after the time, a tab, the bytes
    std::vector<bool> failed;
    for (const LineCase &c : cases) {
        if (c.exchange.echo_found) {
            expected.push_back(std::string("  ") + control_texts::echo_note + "\t");
            failed.push_back(false);
        }
        expected.push_back(c.text + "\t" + c.hex);
        failed.push_back(c.exchange.outcome != ExchangeOutcome::answered);
    }
    const auto untimed = [](const std::string &line) {
        EXPECT_TRUE(wall_clock_like(line.substr(0, 12))) << line;
        return line.substr(std::min<std::size_t>(12, line.size()));
    };
    const LogEntries taken = log.take_new();
    const std::vector<LogLine> kept = log.lines();
    std::ifstream file(path);
    std::string written;
    std::getline(file, written); // the header
    ASSERT_EQ(taken.size(), expected.size());
    ASSERT_EQ(kept.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(untimed(taken[i]->text() + "\t" + taken[i]->hex()), expected[i]);
        EXPECT_EQ(taken[i]->failed(), failed[i]);
        EXPECT_EQ(untimed(file_line(kept[i])), expected[i]);
        EXPECT_EQ(kept[i].failed, failed[i]);
        ASSERT_TRUE(std::getline(file, written));
        EXPECT_EQ(untimed(written), expected[i]);
    }
    EXPECT_FALSE(std::getline(file, written));
    std::remove(path.c_str());

    const auto wall = std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56);
    const std::string time = wall_clock_text(wall + std::chrono::milliseconds(1500));
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        const LogLine line = log_line(c.exchange, epoch, wall);
        EXPECT_EQ(line.text, time + c.text);
        EXPECT_EQ(line.hex, c.hex);
    }
}

} // namespace
} // namespace tonalit::test
