// The line's history for the chart: answer times, failures by kind and status values per half-second step,
// bounded to the last 10 minutes whatever comes.

#include "exchange_log.h"
#include "line_history.h"
#include "registers.h"

#include <gtest/gtest.h>

namespace tonalit {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock;

const Wall::time_point t0 = Wall::time_point{} + std::chrono::hours(24 * 20000);

Exchange read_of(int first, std::vector<std::uint16_t> answer, ExchangeOutcome outcome = ExchangeOutcome::answered) {
    Exchange e;
    e.address = 50;
    e.function = 0x03;
    e.first_register = first;
    e.values = {static_cast<std::uint16_t>(answer.size())};
    e.outcome = outcome;
    if (outcome == ExchangeOutcome::answered)
        e.answer = std::move(answer);
    e.sent = Exchange::Clock::time_point{} + 1s;
    e.ended = e.sent + 3ms;
    return e;
}

Exchange serial(Exchange e) {
    e.sent_bytes = {0x32, 0x03, 0x00, 0x06, 0x00, 0x01, 0x00, 0x00};
    return e;
}

TEST(LineHistoryTest, AnswerTimeIsTheLinksOrOverTcpTheWholeExchangeOfAnAnswer) {
    // Over TCP (no bytes seen) an answer or a refusal the link did not time takes ended - sent (3 ms); on a serial
    // line that span holds the waits around an answer held back or delayed, so only the link's own time counts.
    const struct {
        Exchange exchange;
        std::optional<std::chrono::microseconds> expected;
    } cases[] = {
        {read_of(reg_volume, {12}), 3000us},
        {read_of(reg_volume, {}, ExchangeOutcome::exception), 3000us},
        {serial(read_of(reg_volume, {12})), std::nullopt},
        {serial(read_of(reg_volume, {}, ExchangeOutcome::exception)), std::nullopt},
        {read_of(reg_volume, {}, ExchangeOutcome::silent), std::nullopt},
        {read_of(reg_volume, {}, ExchangeOutcome::garbled), std::nullopt},
        {read_of(reg_volume, {}, ExchangeOutcome::late), std::nullopt},
        {serial(read_of(reg_volume, {}, ExchangeOutcome::echo_only)), std::nullopt},
        {read_of(reg_volume, {}, ExchangeOutcome::port_gone), std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(answer_time_of(c.exchange), c.expected)
            << static_cast<int>(c.exchange.outcome) << (c.exchange.sent_bytes.empty() ? " tcp" : " serial");
        Exchange timed = c.exchange;
        timed.answer_time = 1200us; // the link's own measure wins wherever it is given
        EXPECT_EQ(answer_time_of(timed), std::chrono::microseconds(1200));
    }
    EXPECT_FALSE(failure_kind(ExchangeOutcome::answered));
    EXPECT_EQ(failure_kind(ExchangeOutcome::bad_crc), FailureKind::bad_crc);
    EXPECT_EQ(failure_kind(ExchangeOutcome::out_of_step), FailureKind::out_of_step);
}

TEST(LineHistoryTest, AStepKeepsItsAnswerTimesFailuresAndStatusValues) {
    LineHistory history;
    Exchange fast = read_of(reg_volume, {12});
    fast.answer_time = 900us;
    Exchange slow = read_of(reg_temp, {31});
    slow.answer_time = 4100us;
    history.record(fast, t0);
    history.record(slow, t0 + 100ms);
    history.record(read_of(reg_state, {}, ExchangeOutcome::silent), t0 + 200ms);
    history.record(read_of(reg_state, {}, ExchangeOutcome::silent), t0 + 300ms);
    Exchange write;
    write.function = 0x06;
    write.first_register = reg_volume;
    write.values = {99};
    write.sent = fast.sent;
    write.ended = fast.ended;                            // 3 ms, between the two reads' times
    history.record(write, t0 + 400ms);                   // a write is no value read
    history.record(read_of(reg_state, {4}), t0 + 600ms); // the next step

    const auto steps = history.steps_until(t0 + 1s);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].exchanges, 5u);
    EXPECT_EQ(steps[0].answers, 3u); // the write's answer too (over TCP: no bytes, ended - sent)
    EXPECT_EQ(steps[0].fastest_us, 900);
    EXPECT_EQ(steps[0].slowest_us, 4100);
    EXPECT_EQ(steps[0].failed(FailureKind::silent), 2u);
    EXPECT_EQ(steps[0].volume, std::optional<std::uint16_t>(12));
    EXPECT_EQ(steps[0].temperature, std::optional<std::uint16_t>(31));
    EXPECT_FALSE(steps[0].state);
    EXPECT_EQ(steps[0].status_address, 50);
    EXPECT_FALSE(steps[1].volume);
    EXPECT_EQ(steps[1].state, std::optional<std::uint16_t>(4));
    EXPECT_EQ(steps[1].start - steps[0].start, LineHistory::step);
}

TEST(LineHistoryTest, StatusValuesComeFromThePollsReadsOfOneDevice) {
    LineHistory history;
    history.record(read_of(reg_volume, {12}), t0);
    // A search's confirming read covers the status registers of the device it found: not the polled device's.
    Exchange confirm = read_of(0, {12, 0, 0, 0, 0, 0, 40, 0, 55, 7});
    confirm.address = 12;
    history.record(confirm, t0 + 100ms);
    history.record(read_of(0, {50, 0, 0, 0, 0, 0, 41, 0, 56, 8}), t0 + 150ms); // a wider read, even at 50
    history.record(read_of(reg_temp, {31}), t0 + 200ms);
    // A connect to another address within the step: its values replace the first device's, never mix with them.
    Exchange other = read_of(reg_state, {3});
    other.address = 7;
    history.record(read_of(reg_state, {}, ExchangeOutcome::silent), t0 + 250ms);
    history.record(other, t0 + 600ms);
    history.record(read_of(reg_volume, {12}), t0 + 1100ms);
    history.record(other, t0 + 1200ms);

    const auto steps = history.steps_until(t0 + 2s);
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[0].status_address, 50);
    EXPECT_EQ(steps[0].volume, std::optional<std::uint16_t>(12));
    EXPECT_EQ(steps[0].temperature, std::optional<std::uint16_t>(31));
    EXPECT_FALSE(steps[0].state);
    EXPECT_EQ(steps[1].status_address, 7);
    EXPECT_EQ(steps[1].state, std::optional<std::uint16_t>(3));
    EXPECT_EQ(steps[2].status_address, 7);
    EXPECT_FALSE(steps[2].volume) << "address 50's value left with its device";
    EXPECT_EQ(steps[2].state, std::optional<std::uint16_t>(3));
}

TEST(LineHistoryTest, KeepsTheLastTenMinutesOldestFirst) {
    LineHistory history;
    const auto poll = read_of(reg_volume, {12});
    // 15 minutes of a poll every 0.25 s, and one exchange from before them that comes in last.
    for (auto at = t0; at < t0 + 15min; at += 250ms)
        history.record(poll, at);
    const std::uint64_t revision = history.revision();
    history.record(poll, t0);
    EXPECT_EQ(history.revision(), revision) << "older than the span: dropped";

    const auto steps = history.steps_until(t0 + 15min);
    ASSERT_EQ(steps.size(), LineHistory::step_count - 1); // the step of "now" holds nothing yet
    EXPECT_EQ(steps.front().start, t0 + 5min + LineHistory::step);
    EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end(),
                               [](const LineStep &a, const LineStep &b) { return a.start < b.start; }));
    for (const LineStep &step : steps)
        EXPECT_EQ(step.exchanges, 2u);
    // Long after, nothing is left to draw.
    EXPECT_TRUE(history.steps_until(t0 + 30min).empty());
}

TEST(LineHistoryTest, TheLogsViewGivesStepsOnlyWhenSomethingCame) {
    ExchangeLog log;
    Exchange e = read_of(reg_volume, {12});
    e.sent = Exchange::Clock::now();
    e.ended = e.sent + 2ms;
    log.record(e);
    const ExchangeLog::HistoryView first = log.history(~std::uint64_t{0});
    ASSERT_TRUE(first.changed);
    ASSERT_EQ(first.steps.size(), 1u);
    EXPECT_EQ(first.steps[0].volume, std::optional<std::uint16_t>(12));
    const ExchangeLog::HistoryView again = log.history(first.revision);
    EXPECT_FALSE(again.changed);
    EXPECT_TRUE(again.steps.empty());
    EXPECT_GE(again.now, first.now);
    log.reset_counters(); // a connect: the line's last minutes stay
    log.record(e);
    EXPECT_EQ(log.history(first.revision).steps.at(0).exchanges, 2u);
}

} // namespace
} // namespace tonalit
