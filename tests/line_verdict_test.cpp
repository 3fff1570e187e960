// The line's verdicts through real lines of the simulated device, and the exchange log written to a file (its
// parts, a disk that fills up). The verdict's rules over hand-made statistics are in line_verdict_tables_test.cpp.

#include "exchange_log.h"
#include "handshake.h"
#include "line_verdict.h"
#include "registers.h"
#include "sim_fixture.h"
#include "verdict_cases.h"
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
