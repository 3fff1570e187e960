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

TEST(LineHistoryTest, AnswerTimeIsTheLinksOrTheWholeExchangeOfAnAnswer) {
    Exchange e = read_of(reg_volume, {12});
    EXPECT_EQ(answer_time_of(e), std::chrono::microseconds(3000)); // none measured: ended - sent
    e.answer_time = 1200us;
    EXPECT_EQ(answer_time_of(e), std::chrono::microseconds(1200));
    Exchange refused = read_of(reg_volume, {}, ExchangeOutcome::exception);
    EXPECT_EQ(answer_time_of(refused), std::chrono::microseconds(3000));
    for (ExchangeOutcome none : {ExchangeOutcome::silent, ExchangeOutcome::garbled, ExchangeOutcome::late,
                                 ExchangeOutcome::echo_only, ExchangeOutcome::port_gone})
        EXPECT_FALSE(answer_time_of(read_of(reg_volume, {}, none))) << static_cast<int>(none);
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
    write.ended = fast.ended; // 3 ms, between the two reads' times
    history.record(write, t0 + 400ms); // a write is no value read
    history.record(read_of(0, {50, 0, 0, 0, 0, 0, 13, 0, 32, 5}), t0 + 600ms); // the next step

    const auto steps = history.steps_until(t0 + 1s);
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].exchanges, 5u);
    EXPECT_EQ(steps[0].answers, 3u); // the write's answer too
    EXPECT_EQ(steps[0].fastest_us, 900);
    EXPECT_EQ(steps[0].slowest_us, 4100);
    EXPECT_EQ(steps[0].failed(FailureKind::silent), 2u);
    EXPECT_EQ(steps[0].volume, std::optional<std::uint16_t>(12));
    EXPECT_EQ(steps[0].temperature, std::optional<std::uint16_t>(31));
    EXPECT_FALSE(steps[0].state);
    // A read over a range gives each status register it covers.
    EXPECT_EQ(steps[1].volume, std::optional<std::uint16_t>(13));
    EXPECT_EQ(steps[1].temperature, std::optional<std::uint16_t>(32));
    EXPECT_EQ(steps[1].state, std::optional<std::uint16_t>(5));
    EXPECT_EQ(steps[1].start - steps[0].start, LineHistory::step);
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
