// The line's statistics and their verdict: the verdict's rules as a table of hand-made statistics, the
// counting of exchanges, the round-trip median, the same verdicts through real lines of the simulated device,
// and the exchange log written to a file (its parts, a disk that fills up).

#include "exchange_log.h"
#include "line_verdict.h"
#include "registers.h"
#include "sim_fixture.h"
#include "status_poll.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
    add("stopped_answering", stopped, LineCondition::silent, "Нет ответа от адреса 50");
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

// Steps: 't' a status tick, a digit the polled address's good answers so far; whether the watch then calls
// the device silent. A tick in whose second an answer came is no silent one.
TEST(SilenceWatch, SilentFromTheThirdTickWithoutAnAnswer) {
    const struct {
        const char *steps;
        bool silent;
    } cases[] = {
        {"tt", false},      {"ttt", true},      {"0ttt", true},    {"ttt1", false},   // an answer clears it at once
        {"1ttt", false},    {"1tttt", true},    {"1t2t3t", false}, {"1t1t1tt", true}, // the count must grow
        {"ttt1ttt", false}, {"ttt1tttt", true}, {"t1ttt", false},
    };
    for (const auto &c : cases) {
        SilenceWatch watch;
        for (const char *step = c.steps; *step != '\0'; ++step) {
            if (*step == 't')
                watch.tick();
            else
                watch.answers(static_cast<std::uint64_t>(*step - '0'));
        }
        EXPECT_EQ(watch.silent(), c.silent) << c.steps;
        watch.restart();
        EXPECT_FALSE(watch.silent()) << c.steps;
    }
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

// The same verdicts from real exchanges: the simulated device's faults and line faults, a hundred status
// polls' worth of reads each (echo needs the link's echo handling, which these lines do not make).
struct LineCase {
    const char *name;
    std::function<void(sim::Device &)> make;
    LineCondition condition;
};
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class SimulatedLines : public SimFixture, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SimulatedLines, GetTheirVerdict) {
    LineStatistics line;
    state.link.set_exchange_observer([&](const Exchange &e) { line.record(e); });
    GetParam().make(device);
    const int polls = GetParam().condition == LineCondition::noisy ? 100 : 1;
    for (int i = 0; i < polls; ++i)
        read_status(state.link);
    ASSERT_NE(line.find(50), nullptr);
    const LineVerdict verdict = line_verdict(*line.find(50), {115200, false});
    EXPECT_EQ(verdict.condition, GetParam().condition) << verdict.text;
}

INSTANTIATE_TEST_SUITE_P(
    , SimulatedLines,
    ::testing::Values(
        LineCase{"silent", [](sim::Device &d) { d.set_fault(sim::Fault::silent); }, LineCondition::silent},
        LineCase{"bytes_that_never_frame", [](sim::Device &d) { d.set_fault(sim::Fault::bad_crc); },
                 LineCondition::garbled},
        LineCase{"exceptions_only", [](sim::Device &d) { d.set_fault(sim::Fault::exception); }, LineCondition::refused},
        LineCase{"one_percent_loss",
                 [](sim::Device &d) {
                     sim::LineFaults lossy;
                     lossy.lose_answer = 0.01;
                     lossy.seed = 7;
                     d.set_line_faults(lossy);
                 },
                 LineCondition::noisy},
        LineCase{"clean", [](sim::Device &) {}, LineCondition::clean}),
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
