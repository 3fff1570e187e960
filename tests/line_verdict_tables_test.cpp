// The line's statistics and their verdict with no line: the verdict's rules as a table of hand-made statistics,
// the counting of exchanges and the round-trip median. They need no pseudo-terminal, so they run under Wine too.

#include "exchange_log.h"
#include "line_verdict.h"
#include "local_time.h"
#include "registers.h"
#include "verdict_cases.h"

#include <gmock/gmock.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tonalit::test {
namespace {

using ::testing::HasSubstr;

struct VerdictCase {
    const char *name;
    AddressStatistics statistics;
    LineCondition condition;
    const char *words; // a part of the text
};
void PrintTo(const VerdictCase &c, std::ostream *os) { *os << c.name; }

AddressStatistics stats(std::uint64_t requests, std::uint64_t answered) {
    AddressStatistics s;
    s.address = 50;
    s.requests = requests;
    s.answered = answered;
    return s;
}

std::vector<VerdictCase> verdict_cases() {
    std::vector<VerdictCase> cases;
    const auto add = [&](const char *name, AddressStatistics s, LineCondition condition, const char *words) {
        cases.push_back({name, s, condition, words});
    };
    add("nothing_sent", stats(0, 0), LineCondition::no_exchange, "Обмена с адреса 50 ещё не было");

    AddressStatistics silent = stats(10, 0);
    silent.timed_out = silent.since_answer.timed_out = 10;
    add("silent", silent, LineCondition::silent,
        "Нет ответа от адреса 50 на 115200 бит/с. Проверьте адрес, скорость, провода A/B и питание устройства; "
        "«Поиск устройств» найдёт его на линии.");
    AddressStatistics one_timeout = stats(1, 0);
    one_timeout.timed_out = one_timeout.since_answer.timed_out = 1;
    add("silent_from_the_first_request", one_timeout, LineCondition::silent, "Нет ответа от адреса 50");

    AddressStatistics stopped = stats(100, 90);
    stopped.timed_out = 10;
    stopped.since_answer.timed_out = stopped_answering_run;
    add("stopped_answering", stopped, LineCondition::stopped, "Устройство по адресу 50 отвечало до ");
    AddressStatistics gap = stopped;
    gap.since_answer.timed_out = stopped_answering_run - 1;
    add("a_short_gap_is_noise", gap, LineCondition::noisy, "без целого ответа 10 из 100 запросов (10 %)");

    AddressStatistics wrong_speed = stats(10, 0);
    wrong_speed.bad_crc = 6;
    wrong_speed.bad_answer = 2;
    wrong_speed.timed_out = 2;
    wrong_speed.since_answer = {2, 8, 0, 0};
    add("bytes_never_frame", wrong_speed, LineCondition::garbled, "скорость и чётность, терминатор линии, помехи");
    AddressStatistics only_noise = stats(10, 0);
    only_noise.timed_out = 10;
    only_noise.noise_bytes = 14;
    only_noise.since_answer = {10, 0, 0, 14};
    add("only_stray_bytes", only_noise, LineCondition::garbled, "приходят байты");

    AddressStatistics refusing = stats(10, 0);
    refusing.exceptions[2] = 9;
    refusing.exceptions[4] = 1;
    refusing.since_answer.exceptions = 10;
    add("only_exceptions", refusing, LineCondition::refused, "исключение 2 (регистр недоступен)");
    AddressStatistics gateway = stats(10, 0);
    gateway.exceptions[11] = 10;
    gateway.since_answer.exceptions = 10;
    add("gateway_without_its_device", gateway, LineCondition::silent,
        "Нет ответа от адреса 50 за шлюзом: шлюз вернул исключение 11 (устройство за шлюзом не ответило). "
        "Проверьте адрес, скорость шлюза на линии");
    AddressStatistics no_path = stats(10, 0);
    no_path.exceptions[10] = 10;
    no_path.since_answer.exceptions = 10;
    add("gateway_without_a_path", no_path, LineCondition::refused, "исключение 10 (у шлюза нет пути к устройству)");

    AddressStatistics lossy = stats(1000, 990);
    lossy.timed_out = 7;
    lossy.bad_crc = 3;
    add("one_percent_loss", lossy, LineCondition::noisy, "без целого ответа 10 из 1000 запросов (1 %)");
    AddressStatistics repeats = stats(500, 498);
    repeats.timed_out = 2;
    repeats.repeats = 2;
    repeats.answered_on_repeat = 2;
    add("answers_only_after_repeats", repeats, LineCondition::noisy, "повторов записи 2");
    AddressStatistics late = stats(100, 97);
    late.out_of_step = 3;
    add("out_of_step_answers", late, LineCondition::noisy, "терминатор линии, смещение (bias), кабель");

    AddressStatistics some_refused = stats(100, 95);
    some_refused.exceptions[6] = 5;
    add("some_refused", some_refused, LineCondition::refused_some, "отказало в 5 из 100 запросов: исключение 6");

    AddressStatistics stray = stats(100, 100);
    stray.noise_bytes = 3;
    add("stray_bytes_dropped", stray, LineCondition::stray_bytes, "отброшено лишних байт: 3");

    AddressStatistics echo = stats(100, 100);
    echo.echo_bytes = 800;
    add("echo", echo, LineCondition::echo, "Адаптер возвращает отправленные байты (эхо)");
    AddressStatistics echo_and_loss = echo;
    echo_and_loss.answered = 99;
    echo_and_loss.timed_out = 1;
    add("echo_on_a_noisy_line", echo_and_loss, LineCondition::noisy, "Эхо адаптера отбрасывается.");

    add("clean", stats(1000, 1000), LineCondition::clean, "Линия в порядке: ответ получен на каждый запрос (1000).");
    return cases;
}

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, ReadTheLinesPattern) {
    const LineVerdict verdict = line_verdict(GetParam().statistics, {115200, false});
    EXPECT_EQ(verdict.condition, GetParam().condition) << verdict.text;
    EXPECT_THAT(verdict.text, HasSubstr(GetParam().words));
}

INSTANTIATE_TEST_SUITE_P(, Verdicts, ::testing::ValuesIn(verdict_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VerdictWords, ThroughAGatewayNoSpeedIsNamed) {
    AddressStatistics silent = stats(3, 0);
    silent.timed_out = silent.since_answer.timed_out = 3;
    EXPECT_THAT(line_verdict(silent, {0, true}).text, HasSubstr("Нет ответа от адреса 50 через шлюз. "));
    EXPECT_THAT(line_verdict(silent, {0, false}).text, HasSubstr("Нет ответа от адреса 50. "));
}

// A device's history written as steps, each one exchange 100 ms after the last, its answer 3 ms after the
// request: "20a 6s" is twenty good answers, then six requests that got nothing. The steps: a answered, s silent,
// g garbled, c bad CRC, x exception 4, o out of step, L late by 100 ms, e only the echo, p the port gone,
// E answered through an echoing adapter, n answered with a noise byte, r answered on a repeat, k the command
// cmd_chunk written into reg_cmd, b reg_cmd read back busy, i reg_cmd read back idle, C a collision.
struct History {
    LineStatistics line;
    Exchange::Clock::time_point at{};
    std::chrono::system_clock::time_point wall = std::chrono::system_clock::now() - std::chrono::hours(1);

    History &operator()(const std::string &steps) {
        int times = 0;
        for (const char step : steps) {
            if (step >= '0' && step <= '9') {
                times = times * 10 + (step - '0');
                continue;
            }
            if (step != ' ')
                for (int i = 0; i < std::max(times, 1); ++i)
                    add(step);
            times = 0;
        }
        return *this;
    }
    void add(char step) {
        Exchange e;
        e.address = 50;
        e.function = 0x03;
        e.first_register = reg_volume;
        e.values = {1};
        e.outcome = ExchangeOutcome::answered;
        e.answer = {12};
        switch (step) {
        case 's': e.outcome = ExchangeOutcome::silent; break;
        case 'g': e.outcome = ExchangeOutcome::garbled; break;
        case 'c': e.outcome = ExchangeOutcome::bad_crc; break;
        case 'C': e.outcome = ExchangeOutcome::collision; break;
        case 'x': e.outcome = ExchangeOutcome::exception; e.exception_code = 4; break;
        case 'o': e.outcome = ExchangeOutcome::out_of_step; break;
        case 'L': e.outcome = ExchangeOutcome::late; e.late_by = std::chrono::milliseconds(100); break;
        case 'e': e.outcome = ExchangeOutcome::echo_only; e.echo_bytes = 8; break;
        case 'p': e.outcome = ExchangeOutcome::port_gone; break;
        case 'E': e.echo_bytes = 8; break;
        case 'd': e.function = 0x06; e.first_register = reg_cmd; e.echo_doubt = true; break;
        case 'n': e.noise_bytes = 1; break;
        case 'r': e.function = 0x06; e.first_register = reg_data; e.repeat = 1; break;
        case 'k': e.function = 0x06; e.first_register = reg_cmd; e.values = {cmd_chunk}; break;
        case 'b': e.first_register = reg_cmd; e.answer = {cmd_chunk}; break;
        case 'i': e.first_register = reg_cmd; e.answer = {cmd_idle}; break;
        default: break;
        }
        if (e.outcome != ExchangeOutcome::answered)
            e.answer.clear();
        const bool answer = e.outcome == ExchangeOutcome::answered || e.outcome == ExchangeOutcome::exception;
        e.sent = at;
        // A failure's exchange lasts the panel's wait; an answer's time on the line is 3 ms.
        e.ended = at + (answer ? std::chrono::milliseconds(4) : std::chrono::milliseconds(90));
        if (answer)
            e.answer_time = std::chrono::microseconds(3000);
        line.record(e, wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(e.ended - Exchange::Clock::time_point{}));
        at += std::chrono::milliseconds(100);
    }
    const AddressStatistics &of50() const { return *line.find(50); }
    LineVerdict verdict(LineContext context = {115200, false}) const { return line_verdict(of50(), context); }
    // The wall-clock time of the last good answer as the verdict writes it.
    std::string last_answer_text() const {
        const std::tm local = local_time(of50().last_answer_wall);
        char text[16];
        std::strftime(text, sizeof text, "%H:%M:%S", &local);
        return text;
    }
};

// The hint beside the tabs: four failed requests in a row to the polled address, counted from its last good
// answer. A silent device's connect read and first status poll make four; a line that loses one answer in a
// hundred never does (here over 20 000 requests).
TEST(SilenceWatch, FourFailuresInARowAndNeverOnALossyLine) {
    const struct {
        const char *steps;
        bool silent;
    } cases[] = {
        {"s", false},        {"sss", false},     {"ssss", true},     {"ssssa", false}, // an answer clears it at once
        {"20a 3s", false},   {"20a 4s", true},   {"cgsL", true},     {"xxxx", true},
        {"3s a 3s", false},  {"ssCo", true},     {"aLaLaL", false},
    };
    for (const auto &c : cases) {
        History history;
        history(c.steps);
        SilenceWatch watch;
        watch.look(&history.of50());
        EXPECT_EQ(watch.silent(), c.silent) << c.steps;
        watch.restart();
        EXPECT_FALSE(watch.silent()) << c.steps;
    }
    SilenceWatch watch;
    watch.look(nullptr);
    EXPECT_FALSE(watch.silent());

    History lossy;
    std::mt19937 random(27);
    std::bernoulli_distribution lost(0.01);
    for (int i = 0; i < 20'000; ++i) {
        lossy.add(lost(random) ? 's' : 'a');
        watch.look(&lossy.of50());
        ASSERT_FALSE(watch.silent()) << "after " << i + 1 << " requests";
    }
}

// The verdict over whole histories of the line's profiles, each with the words the technician acts on.
struct ProfileCase {
    const char *name;
    const char *steps;
    LineCondition condition;
    std::vector<const char *> words; // parts of the text
};
void PrintTo(const ProfileCase &c, std::ostream *os) { *os << c.name; }

class ProfileVerdicts : public ::testing::TestWithParam<ProfileCase> {};

TEST_P(ProfileVerdicts, NameTheCause) {
    History history;
    history(GetParam().steps);
    const LineVerdict verdict = history.verdict();
    EXPECT_EQ(verdict.condition, GetParam().condition) << verdict.text;
    for (const char *words : GetParam().words)
        EXPECT_THAT(verdict.text, HasSubstr(words));
}

INSTANTIATE_TEST_SUITE_P(
    , ProfileVerdicts,
    ::testing::Values(
        ProfileCase{"clean", "100a", LineCondition::clean, {"Линия в порядке: ответ получен на каждый запрос (100)."}},
        ProfileCase{"silent", "30s", LineCondition::silent, {"Нет ответа от адреса 50 на 115200 бит/с.", check_address}},
        ProfileCase{"wrong_speed_silent", "3s", LineCondition::silent, {check_address}},
        ProfileCase{"wrong_speed_junk", "2s g 3s g s", LineCondition::garbled, {"приходят байты", check_speed}},
        ProfileCase{"garbled_byte_count", "30g", LineCondition::garbled, {"ни одного целого ответа", check_speed}},
        ProfileCase{"bad_crc_every_third", "aac aac aac aac aac aac aac aac aac aac", LineCondition::noisy,
                    {"без целого ответа 10 из 30 запросов (33,3 %)", "терминатор линии, смещение (bias)"}},
        ProfileCase{"two_devices_at_one_address", "20C 10c", LineCondition::garbled, {check_speed}},
        ProfileCase{"echo_from_the_start", "50E", LineCondition::echo, {"эхо", "каждый запрос (50)"}},
        ProfileCase{"echo_after_n_exchanges", "5a 45E", LineCondition::echo, {"каждый запрос (50)"}},
        ProfileCase{"echo_vanishing", "20E 30a", LineCondition::echo, {"каждый запрос (50)"}},
        ProfileCase{"damaged_first_echo", "C 99E", LineCondition::noisy, {"1 из 100", "Эхо адаптера отбрасывается."}},
        ProfileCase{"only_the_echo", "20e", LineCondition::echo_only, {"только эхо адаптера", check_address}},
        ProfileCase{"noise_before_and_after", "50n", LineCondition::stray_bytes, {"отброшено лишних байт: 50", "bias"}},
        ProfileCase{"late_600_ms", "10L", LineCondition::late,
                    {"приходят целыми, но после тайм-аута: на 100 мс позже", "10 из 10"}},
        ProfileCase{"late_now_and_then", "20a 5L", LineCondition::late, {"5 из 25"}},
        ProfileCase{"answered_then_silent", "50a 6s", LineCondition::stopped,
                    {"Устройство по адресу 50 отвечало до ", ", с тех пор не отвечает (запросов без ответа: 6)",
                     "питание", "не сменили ли ему адрес"}},
        // One operation's few exchanges: too few failures to call the line lossy or the device stopped.
        ProfileCase{"answered_then_a_few_unanswered", "2a 3s", LineCondition::unanswered,
                    {"Устройство по адресу 50 отвечало на каждый запрос до ", ", затем запросов без ответа: 3."}},
        ProfileCase{"answered_then_one_unanswered", "2a s", LineCondition::unanswered, {"без ответа: 1."}},
        ProfileCase{"echo_vanished_under_writes", "2E 3e", LineCondition::unanswered,
                    {"без ответа: 3.", "если эхо адаптера пропало, это мог быть ответ устройства"}},
        ProfileCase{"repeater_within_one_operation", "a o", LineCondition::out_of_step, {"два ответа на один запрос"}},
        ProfileCase{"lossy_then_a_few_unanswered", "3a s 3a 3s", LineCondition::noisy, {"без целого ответа 4 из 10"}},
        ProfileCase{"answered_then_a_few_garbled", "2a 3g", LineCondition::noisy, {"без целого ответа 3 из 5"}},
        ProfileCase{"echo_doubt", "5E d 4E", LineCondition::echo,
                    {"каждый запрос (10)", "подтверждённых одной копией, когда адаптер уже давал эхо: 1 (в журнале «эхо?»)"}},
        ProfileCase{"echo_doubt_then_silent", "5E d 6s", LineCondition::stopped, {"отвечало до ", "«эхо?»"}},
        ProfileCase{"repeater", "a 20o", LineCondition::out_of_step, {"два ответа на один запрос", "повторителя"}},
        ProfileCase{"answered_then_only_echo", "50E 8e", LineCondition::stopped, {"отвечало до "}},
        ProfileCase{"answered_then_garbled", "50a 8g", LineCondition::garbled, {check_speed, "Последний целый ответ — в "}},
        ProfileCase{"a_lossy_line_stays_lossy", "as as as as as as as as as as ssss", LineCondition::noisy, {"без целого ответа"}},
        ProfileCase{"lossy_then_stopped", "as as as as as as as as as as 30s", LineCondition::stopped, {"отвечало до "}},
        ProfileCase{"busy_for_ever", "3a k 150b 5a", LineCondition::busy,
                    {"отвечает, но не завершает команду 1: занято уже 14 с"}},
        ProfileCase{"busy_then_done", "3a k 150b i 5a", LineCondition::clean, {"Линия в порядке"}},
        ProfileCase{"busy_a_while", "3a k 20b 5a", LineCondition::clean, {"Линия в порядке"}},
        ProfileCase{"refuses", "10x", LineCondition::refused, {"исключение 4 (отказ устройства)"}},
        ProfileCase{"port_gone", "20a p", LineCondition::port_gone, {"Порт пропал", "Проверьте адаптер"}}),
    [](const auto &info) { return std::string(info.param.name); });

// The time it last answered is said in the verdict, as the wall clock read it.
TEST(StoppedVerdict, SaysWhenItLastAnswered) {
    History history;
    history("50a 10s");
    EXPECT_THAT(history.verdict().text, HasSubstr("отвечало до " + history.last_answer_text() + ","));
}

TEST(LineStatistics, CountsPerAddress) {
    LineStatistics line;
    line.record(exchange(50, ExchangeOutcome::silent));
    line.record(exchange(50, ExchangeOutcome::answered, 1200, 1)); // a repeat that was answered
    Exchange refused = exchange(50, ExchangeOutcome::exception, 800);
    refused.exception_code = 6;
    line.record(refused);
    refused.exception_code = 77; // no code of the protocol
    line.record(refused);
    line.record(exchange(200, ExchangeOutcome::bad_crc));
    Exchange noisy = exchange(50, ExchangeOutcome::out_of_step);
    noisy.noise_bytes = 2;
    noisy.echo_bytes = 8;
    line.record(noisy);

    ASSERT_EQ(line.addresses().size(), 2u);
    const AddressStatistics &s = *line.find(50);
    EXPECT_EQ(s.requests, 5u);
    EXPECT_EQ(s.answered, 1u);
    EXPECT_EQ(s.timed_out, 1u);
    EXPECT_EQ(s.out_of_step, 1u);
    EXPECT_EQ(s.repeats, 1u);
    EXPECT_EQ(s.answered_on_repeat, 1u);
    EXPECT_EQ(s.exceptions[6], 1u);
    EXPECT_EQ(s.exceptions[0], 1u);
    EXPECT_EQ(s.commonest_exception(), 6);
    EXPECT_EQ(exceptions_by_code_text(s), "6: 1, прочие: 1");
    EXPECT_EQ(s.noise_bytes, 2u);
    EXPECT_EQ(s.echo_bytes, 8u);
    EXPECT_EQ(s.round_trips.count(), 3u); // the answer and the two refusals
    EXPECT_EQ(s.round_trips.min_us(), 800);
    EXPECT_EQ(s.round_trips.max_us(), 1200);
    // Since the good answer: the two refusals and the dropped answer.
    EXPECT_EQ(s.since_answer.exceptions, 2u);
    EXPECT_EQ(s.since_answer.garbled, 1u);
    EXPECT_EQ(s.since_answer.timed_out, 0u);
    EXPECT_EQ(line.find(200)->bad_crc, 1u);
    EXPECT_EQ(line.find(7), nullptr);
}

// Answer times are the line's, of answers only: a 3 ms device whose failures each cost the panel's wait
// reads 3 ms, not the wait; a gateway's answer without a line time takes the exchange's whole time.
TEST(LineStatistics, AnswerTimesOfAnswersOnly) {
    LineStatistics line;
    Exchange answered = exchange(50, ExchangeOutcome::answered, 1'603'000);
    answered.answer_time = std::chrono::microseconds(3000);
    line.record(answered);
    for (const ExchangeOutcome failed : {ExchangeOutcome::silent, ExchangeOutcome::garbled, ExchangeOutcome::bad_crc,
                                         ExchangeOutcome::late, ExchangeOutcome::echo_only,
                                         ExchangeOutcome::out_of_step, ExchangeOutcome::collision}) {
        Exchange e = exchange(50, failed, 1'603'000);
        if (failed == ExchangeOutcome::bad_crc)
            e.answer_time = std::chrono::microseconds(2900); // a bad frame is no answer
        line.record(e);
    }
    const AddressStatistics &s = *line.find(50);
    EXPECT_EQ(s.round_trips.count(), 1u);
    EXPECT_EQ(s.round_trips.max_us(), 3000);
    EXPECT_EQ(round_trip_text(s.round_trips), "3,0 / 3,0 / 3,0 мс");
    EXPECT_EQ(s.timed_out, 2u); // silent and echo only
    EXPECT_EQ(s.late, 1u);
    EXPECT_EQ(s.lost(), 7u);

    LineStatistics gateway;
    gateway.record(exchange(50, ExchangeOutcome::answered, 12'000));
    gateway.record(exchange(50, ExchangeOutcome::exception, 9'000));
    gateway.record(exchange(50, ExchangeOutcome::silent, 500'000));
    EXPECT_EQ(gateway.find(50)->round_trips.count(), 2u);
    EXPECT_EQ(gateway.find(50)->round_trips.min_us(), 9000);
    EXPECT_EQ(gateway.find(50)->round_trips.max_us(), 12'000);
}

TEST(LineStatistics, RoundTripMedianFromTheHistogram) {
    RoundTrips r;
    EXPECT_EQ(round_trip_text(r), "—");
    for (int us : {300, 310, 5000, 5050, 5100, 48'000, 1'900'000})
        r.add(std::chrono::microseconds(us));
    EXPECT_EQ(r.min_us(), 300);
    EXPECT_EQ(r.max_us(), 1'900'000);
    EXPECT_NEAR(static_cast<double>(r.median_us()), 5050, 100);
    EXPECT_EQ(round_trip_text(r), "0,3 / 5,1 / 1900,0 мс");
    RoundTrips slow;
    slow.add(std::chrono::seconds(3)); // past the histogram: the median stays within what was seen
    EXPECT_EQ(slow.median_us(), 3'000'000);
    slow.add(std::chrono::seconds(4));
    EXPECT_EQ(slow.max_us(), 4'000'000);
}

} // namespace
} // namespace tonalit::test
