// The line's statistics and their verdict: the verdict's rules as a table of hand-made statistics, the
// counting of exchanges, the round-trip median, the same verdicts through real lines of the simulated device,
// and the exchange log written to a file (its parts, a disk that fills up).

#include "exchange_log.h"
#include "handshake.h"
#include "line_verdict.h"
#include "registers.h"
#include "sim_fixture.h"
#include "status_poll.h"

#include <gmock/gmock.h>

#include <csignal>
#include <ctime>
#include <random>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <sys/resource.h>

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
        const std::time_t t = std::chrono::system_clock::to_time_t(of50().last_answer_wall);
        std::tm local{};
        localtime_r(&t, &local);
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

const char *const check_address = "Проверьте адрес, скорость, провода A/B и питание устройства";
const char *const check_speed = "проверьте скорость и чётность, терминатор линии, помехи; нет ли второго устройства";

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

Exchange exchange(int address, ExchangeOutcome outcome, int round_trip_us = 0, int repeat = 0) {
    Exchange e;
    e.address = address;
    e.function = 0x06;
    e.outcome = outcome;
    e.repeat = repeat;
    e.sent = Exchange::Clock::time_point{};
    e.ended = e.sent + std::chrono::microseconds(round_trip_us);
    return e;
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

// The same verdicts from real exchanges over the simulated device's profiles: its options and line faults, a
// few status polls each (a busy device: a slot report's wait that it never ends).
struct LineCase {
    const char *name;
    std::function<void(sim::Options &)> make;
    LineCondition condition;
    const char *words = "";            // a part of the text
    int polls = 10;
    bool busy_wait = false;
    int late_from_ms = 0;              // a late line: how late its answers are, at least (the machine's load
                                       // can make them later, never sooner)
};
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class SimulatedLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SimulatedLines, GetTheirVerdict) {
    const LineCase &c = GetParam();
    sim::Options options;
    c.make(options);
    sim::Device device(options);
    PanelState state;
    ASSERT_EQ(state.link.open(device.port(), 115200, 50), OpenResult::opened);
    LineStatistics line;
    state.link.set_exchange_observer([&](const Exchange &e) { line.record(e); });
    for (int i = 0; i < c.polls && state.link.is_open(); ++i)
        read_status(state.link);
    if (c.busy_wait) {
        ASSERT_TRUE(state.link.write_register(reg_cmd, cmd_slot_info));
        EXPECT_EQ(wait_idle_blocking(state.link, state.bounds.slot_report),
                  c.condition == LineCondition::busy ? WaitOutcome::stuck : WaitOutcome::idle);
        read_status(state.link);
    }
    ASSERT_NE(line.find(50), nullptr);
    const LineVerdict verdict = line_verdict(*line.find(50), {115200, false});
    EXPECT_EQ(verdict.condition, c.condition) << verdict.text;
    EXPECT_THAT(verdict.text, HasSubstr(c.words));
    if (c.late_from_ms > 0) {
        const std::string lead = "после тайм-аута: на ";
        const std::size_t at = verdict.text.find(lead);
        ASSERT_NE(at, std::string::npos) << verdict.text;
        const int late_ms = std::stoi(verdict.text.substr(at + lead.size()));
        EXPECT_GE(late_ms, c.late_from_ms) << verdict.text;
        EXPECT_LT(late_ms, c.late_from_ms + 100) << verdict.text;
        EXPECT_THAT(verdict.text, HasSubstr(" мс позже")) << verdict.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    , SimulatedLines,
    ::testing::Values(
        LineCase{"clean", [](sim::Options &) {}, LineCondition::clean, "Линия в порядке"},
        LineCase{"silent", [](sim::Options &o) { o.fault = sim::Fault::silent; }, LineCondition::silent, check_address,
                 2},
        LineCase{"wrong_address", [](sim::Options &o) { o.address = 51; }, LineCondition::silent, check_address,
                 2},
        LineCase{"wrong_speed_silent", [](sim::Options &o) { o.listen_speed = 9600; }, LineCondition::silent,
                 check_address, 2},
        LineCase{"exceptions_only", [](sim::Options &o) { o.fault = sim::Fault::exception; }, LineCondition::refused,
                 "исключение 4 (отказ устройства)"},
        LineCase{"bad_crc", [](sim::Options &o) { o.fault = sim::Fault::bad_crc; }, LineCondition::garbled,
                 check_speed, 2},
        LineCase{"bad_crc_every_third",
                 [](sim::Options &o) {
                     int n = 0;
                     o.line.pick = [n](const sim::Request &) mutable {
                         return ++n % 3 == 0 ? sim::FrameFault::garble_answer : sim::FrameFault::none;
                     };
                 },
                 LineCondition::noisy, "без целого ответа 10 из 30 запросов"},
        LineCase{"one_percent_loss",
                 [](sim::Options &o) {
                     o.line.lose_answer = 0.01;
                     o.line.seed = 7;
                 },
                 LineCondition::noisy, "Линия с помехами", 100},
        LineCase{"late_150_ms", [](sim::Options &o) { o.latency_ms = 150; }, LineCondition::clean, "Линия в порядке",
                 2},
        LineCase{"late_600_ms", [](sim::Options &o) { o.fault = sim::Fault::late; }, LineCondition::late,
                 "приходят целыми, но после тайм-аута", 2, false, 100},
        LineCase{"answered_then_silent",
                 [](sim::Options &o) {
                     o.fault = sim::Fault::silent_after;
                     o.fault_count = 9;
                 },
                 LineCondition::stopped, "отвечало до ", 6},
        LineCase{"port_gone",
                 [](sim::Options &o) {
                     o.fault = sim::Fault::vanish_after;
                     o.fault_count = 6;
                 },
                 LineCondition::port_gone, "Порт пропал", 4},
        LineCase{"busy_for_ever", [](sim::Options &o) { o.fault = sim::Fault::never_idle; }, LineCondition::busy,
                 "отвечает, но не завершает команду 7", 1, true},
        LineCase{"busy_a_while", [](sim::Options &o) { o.busy_polls = 5; }, LineCondition::clean, "Линия в порядке",
                 1, true},
        LineCase{"echo_from_the_start", [](sim::Options &o) { o.line.echo = true; }, LineCondition::echo, "эхо"},
        LineCase{"noise_before_and_after",
                 [](sim::Options &o) {
                     o.line.noise_before = 1;
                     o.line.noise_after = 1;
                 },
                 LineCondition::stray_bytes, "отброшено лишних байт"},
        LineCase{"two_units_at_one_address", [](sim::Options &o) { o.bus = {50, 50}; }, LineCondition::garbled,
                 check_speed, 2},
        LineCase{"echo_after_n_exchanges",
                 [](sim::Options &o) {
                     o.line.echo = true;
                     o.line.echo_from = 4;
                 },
                 LineCondition::echo, "эхо"},
        LineCase{"damaged_first_echo",
                 [](sim::Options &o) { o.line.echo = o.line.echo_damaged_first = true; },
                 LineCondition::noisy, "Эхо адаптера отбрасывается."},
        LineCase{"echo_vanishing",
                 [](sim::Options &o) {
                     o.line.echo = true;
                     o.line.echo_for = 4;
                 },
                 LineCondition::echo, "эхо"},
        LineCase{"late_after_the_time_out",
                 [](sim::Options &o) {
                     o.fault = sim::Fault::late;
                     o.late_ms = 650;
                 },
                 LineCondition::late, "после тайм-аута", 2, false, 150},
        // Later than the wait after a failure: each answer comes while the next request waits, beside its own.
        LineCase{"late_past_the_drain",
                 [](sim::Options &o) {
                     o.fault = sim::Fault::late;
                     o.late_ms = 800;
                 },
                 LineCondition::out_of_step, "не на свой запрос", 8},
        LineCase{"repeater_sends_the_answer_before", [](sim::Options &o) { o.line.repeat_previous = true; },
                 LineCondition::out_of_step, "два ответа на один запрос"},
        LineCase{"wrong_speed_junk", [](sim::Options &o) { o.junk_speed = 115200; }, LineCondition::garbled,
                 check_speed, 3},
        LineCase{"garbled_byte_count", [](sim::Options &o) { o.line.garble_count = true; }, LineCondition::garbled,
                 check_speed, 3}),
    [](const auto &info) { return std::string(info.param.name); });

// The log file: one line per exchange in one write each, a first line that says where, and a new part past
// the size limit named for the time it began.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder =
            std::filesystem::temp_directory_path() / ("line_verdict_test_" + std::to_string(::getpid()) + "_" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::vector<std::filesystem::path> files() const {
        std::vector<std::filesystem::path> found;
        for (const auto &entry : std::filesystem::directory_iterator(folder))
            found.push_back(entry.path());
        std::sort(found.begin(), found.end());
        return found;
    }
    static std::vector<std::string> lines_of(const std::filesystem::path &path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::filesystem::path folder;
};

TEST_F(LogFileTest, ExchangesGoToTheFileAsTheyCome) {
    ExchangeLog log;
    log.set_header({"tonalit-panel 1.0", "/dev/ttyUSB0", "115200"});
    ASSERT_EQ(log.start_file_in_folder(folder.string()), "");
    Exchange e = exchange(50, ExchangeOutcome::answered);
    e.first_register = reg_state;
    e.values = {7};
    log.record(e);
    ASSERT_TRUE(log.flush_file()); // written on the writer's thread
    const std::string path = log.file_path();
    EXPECT_THAT(path, ::testing::MatchesRegex(".*/tonalit-log-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}"
                                              "\\.txt"));
    std::vector<std::string> lines = lines_of(path); // read while it is still being written
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("Журнал обмена · [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} · порт "
                                                  "/dev/ttyUSB0 · 115200 бит/с · tonalit-panel 1.0"));
    EXPECT_THAT(lines[1], ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}  50  06  reg_state ← 7  "
                                                  "ответ  0 мс\t32 06 00 09 00 07 .*"));

    log.stop_file();
    log.record(e);
    EXPECT_EQ(lines_of(path).size(), 2u);
    EXPECT_EQ(log.file_path(), "");
    EXPECT_EQ(log.lines().size(), 2u); // the window's log goes on regardless
}

TEST_F(LogFileTest, ANewPartPastTheLimit) {
    LogFile file;
    const std::string first = (folder / "run.log").string();
    ASSERT_EQ(file.start_at(first, {"tonalit-cli 1.0", "COM2", "9600"}), "");
    const std::string line(1000, 'x');
    const std::uint64_t lines_per_part = LogFile::part_limit / (line.size() + 1);
    for (std::uint64_t i = 0; i < lines_per_part + 10; ++i)
        file.write_line(line);
    const auto parts = files();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_LE(std::filesystem::file_size(first), LogFile::part_limit);
    const std::string second = file.path();
    EXPECT_THAT(second, ::testing::MatchesRegex(".*/run-[0-9-]{10}_[0-9-]{8}\\.log"));
    const std::vector<std::string> rest = lines_of(second);
    EXPECT_THAT(rest.front(), HasSubstr("Журнал обмена · "));
    EXPECT_EQ(lines_of(first).size() - 1 + rest.size() - 1, lines_per_part + 10); // no line lost between them
}

// A later part's name keeps the extension of the file's own name, whatever dots its folders have; on Windows
// '\\' ends a folder's name too, and a folder there is joined with it.
TEST(LogPartNames, TheStampGoesBeforeTheFilesOwnExtension) {
    struct Case {
        bool folder; // the log's folder given, else its file
        const char *path, *separators, *stem, *extension;
    };
    const Case cases[] = {
        {false, "/var/log/run.log", "/", "/var/log/run-S", ".log"},
        {false, "/home/tech/my.folder/log", "/", "/home/tech/my.folder/log-S", ""},
        {false, "/home/tech/my.folder/.hidden", "/", "/home/tech/my.folder/.hidden-S", ""},
        {false, "run.2.log", "/", "run.2-S", ".log"},
        {false, "C:\\my.folder\\log", "\\/", "C:\\my.folder\\log-S", ""},
        {false, "C:\\my.folder\\run.log", "\\/", "C:\\my.folder\\run-S", ".log"},
        {false, "C:\\my.folder/log", "\\/", "C:\\my.folder/log-S", ""},
        {false, "D:log.txt", "\\/", "D:log-S", ".txt"},
        {true, "/tmp/logs", "/", "/tmp/logs/tonalit-log-S", ".txt"},
        {true, "/tmp/logs/", "/", "/tmp/logs/tonalit-log-S", ".txt"},
        {true, "C:\\logs", "\\/", "C:\\logs\\tonalit-log-S", ".txt"},
        {true, "C:\\logs\\", "\\/", "C:\\logs\\tonalit-log-S", ".txt"},
        {true, "C:/logs/", "\\/", "C:/logs/tonalit-log-S", ".txt"},
    };
    for (const Case &c : cases) {
        const LogPartName name =
            c.folder ? log_part_in_folder(c.path, "S", c.separators) : log_part_after(c.path, "S", c.separators);
        EXPECT_EQ(name.stem, c.stem) << c.path;
        EXPECT_EQ(name.extension, c.extension) << c.path;
    }
}

// A named file in a dotted folder: its later part lands beside it, named after it.
TEST_F(LogFileTest, ANewPartOfAFileInADottedFolder) {
    const std::filesystem::path dotted = folder / "my.folder";
    std::filesystem::create_directory(dotted);
    LogFile file;
    ASSERT_EQ(file.start_at((dotted / "log").string(), {"tonalit-cli 1.0", "COM2", "9600"}), "");
    const std::string line(1000, 'x');
    for (std::uint64_t i = 0; i <= LogFile::part_limit / (line.size() + 1); ++i)
        file.write_line(line);
    EXPECT_THAT(file.path(), ::testing::MatchesRegex(".*/my\\.folder/log-[0-9-]{10}_[0-9-]{8}"));
    EXPECT_EQ(std::filesystem::path(file.path()).parent_path(), dotted);
}

// A folder and a file named in Cyrillic (UTF-8, as the window and the command line give them): the file is
// found there, appended to as it is, and its lines keep their LF ends, with no CR put in front.
TEST_F(LogFileTest, CyrillicFolderAndFileNames) {
    const std::filesystem::path cyrillic = folder / std::filesystem::u8path("Журналы линии");
    std::filesystem::create_directory(cyrillic);
    const std::string named = (cyrillic / std::filesystem::u8path("вокзал.txt")).u8string();
    {
        LogFile file;
        ASSERT_EQ(file.start_at(named, {"tonalit-cli 1.0", "COM5", "115200"}), "");
        file.write_line("первая");
    }
    {
        LogFile file; // the same file again: appended to, not replaced
        ASSERT_EQ(file.start_at(named, {"tonalit-cli 1.0", "COM5", "115200"}), "");
        file.write_line("вторая");
    }
    std::ifstream in(std::filesystem::u8path(named), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find('\r'), std::string::npos);
    const std::vector<std::string> lines = lines_of(std::filesystem::u8path(named));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "первая");
    EXPECT_EQ(lines[3], "вторая");

    ExchangeLog log;
    ASSERT_EQ(log.start_file_in_folder(cyrillic.u8string()), "");
    log.record(exchange(50, ExchangeOutcome::answered));
    ASSERT_TRUE(log.flush_file());
    EXPECT_THAT(log.file_path(), ::testing::StartsWith(cyrillic.u8string() + "/tonalit-log-"));
    EXPECT_EQ(lines_of(std::filesystem::u8path(log.file_path())).size(), 2u);
}

TEST_F(LogFileTest, AFolderThatCannotBeWritten) {
    ExchangeLog log;
    const std::string refusal = log.start_file_in_folder((folder / "missing").string());
    EXPECT_THAT(refusal, ::testing::StartsWith("Не удалось писать журнал в файл " + (folder / "missing").string() +
                                               "/tonalit-log-"));
    EXPECT_THAT(refusal, ::testing::EndsWith(".txt: нет такой папки."));
    EXPECT_EQ(log.file_path(), "");
}

// A disk that fills up while the log is written: the writing stops and says why, once; the log in memory and
// the exchanges go on.
TEST_F(LogFileTest, TheDiskFillsUp) {
    ExchangeLog log;
    ASSERT_EQ(log.start_file_at("/dev/full"), "Запись журнала в файл /dev/full остановлена: нет места на диске.");

    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    ASSERT_EQ(log.start_file_in_folder(folder.string()), "");
    const std::string path = log.file_path();
    Exchange e = exchange(50, ExchangeOutcome::answered);
    e.first_register = reg_state;
    e.values = {1};
    for (int i = 0; i < 200; ++i)
        log.record(e);
    ASSERT_TRUE(log.flush_file()); // the writer's thread meets the limit
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(log.file_path(), "");
    EXPECT_THAT(log.take_file_error(), HasSubstr("Запись журнала в файл " + path + " остановлена: "));
    EXPECT_EQ(log.take_file_error(), "");
    EXPECT_EQ(log.lines().size(), 200u);
    EXPECT_LE(std::filesystem::file_size(path), 4096u);
}

} // namespace
} // namespace tonalit::test
