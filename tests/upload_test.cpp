// The upload against the simulated device: the exact request sequence, the bytes stored, the rate and the
// summary, the cancel at each stage, and the ways it ends early (no file, a file too large, a read error,
// a device that keeps too little or goes silent, a link closed under it).

#include "number_text.h"
#include "recording_views.h"
#include "registers.h"
#include "sim_fixture.h"
#include "temp_file.h"
#include "upload.h"
#include "upload_progress.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace tonalit::test {
namespace {

const std::string erase_caption = "Erase flash...";
const std::string sending_caption = "Uploading file...";

using RecordingUploadView = support::RecordingViews;
using RecordingListView = support::RecordingViews;

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256 + 3);
    return bytes;
}

// The members are public so that the tables' triggers can look at the fake views and the device.
class Upload : public SimFixture {
public:
    using SimFixture::device;


    std::string make_file(const std::vector<std::uint8_t> &bytes, const std::string &name = "sound.bin") {
        const auto path = dir / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // The upload with the fake clock and a pump that runs on_pump, if set.
    UploadResult run(const std::string &path, int slot) {
        return upload(
            state, path, slot, view, list,
            [this] {
                if (on_pump)
                    on_pump();
            },
            [this] {
                const std::uint32_t now = clock_now;
                clock_now += clock_step;
                return now;
            });
    }

    // The byte count written into reg_arg just before each cmd_chunk.
    static std::vector<int> chunk_args(const std::vector<sim::Request> &log) {
        std::vector<int> args;
        for (std::size_t i = 1; i < log.size(); ++i)
            if (log[i] == write(reg_cmd, cmd_chunk) && log[i - 1].function == 0x06 &&
                log[i - 1].first_register == reg_arg)
                args.push_back(log[i - 1].values[0]);
        return args;
    }

    static long count(const std::vector<sim::Request> &log, const sim::Request &request) {
        return std::count(log.begin(), log.end(), request);
    }

    // The reads of reg_cmd between the commit code and the next write.
    static int commit_reads(const std::vector<sim::Request> &log) {
        auto it = std::find(log.begin(), log.end(), write(reg_cmd, cmd_commit));
        if (it == log.end())
            return -1;
        int reads = 0;
        while (++it != log.end() && *it == read(reg_cmd))
            ++reads;
        return reads;
    }

    static std::vector<sim::Request> commit_writes(int slot, std::uint16_t high, std::uint16_t low) {
        return {write(reg_data, high), write(reg_data + 1, low), write(reg_arg, slot), write(reg_cmd, cmd_commit)};
    }

    static std::vector<sim::Request> erase_writes(int slot, std::uint16_t high, std::uint16_t low) {
        return {write(reg_data, 1), write(reg_data + 1, slot), write(reg_data + 2, high), write(reg_data + 3, low),
                write(reg_cmd, cmd_erase)};
    }

    static bool contains(const std::vector<sim::Request> &log, const std::vector<sim::Request> &sequence) {
        return std::search(log.begin(), log.end(), sequence.begin(), sequence.end()) != log.end();
    }

    bool erasing() const { return !view.captions.empty() && view.captions.back() == erase_caption; }
    bool sending() const { return !view.captions.empty() && view.captions.back() == sending_caption; }
    bool after_bytes(int bytes) const { return sending() && !view.progress.empty() && view.progress.back() == bytes; }

    bench::TempFolder folder;
    std::filesystem::path dir = folder.path();
    RecordingUploadView view;
    RecordingListView list;
    std::function<void()> on_pump;
    std::uint32_t clock_now = 1000;
    std::uint32_t clock_step = 16;
};

// --- The request sequence and the bytes stored

TEST_F(Upload, ThreeBytesIntoSlotTwoSendTheExactSequence) {
    const auto path = make_file({0x41, 0x42, 0x43});

    const UploadResult result = run(path, 2);

    // clang-format off
    const std::vector<sim::Request> expected = {
        write(10, 1), write(11, 2), write(12, 0), write(13, 3), write(2, 6), read(2),  // erase
        {50, 0x10, 10, {0x4241, 0x0043}}, write(3, 3), write(2, 1), read(2),          // the one chunk
        write(10, 0), write(11, 3), write(3, 2), write(2, 8), read(2),                // commit
        write(10, 0), write(2, 7),                                                    // the refresh begins
    };
    // clang-format on
    const auto log = take_log();
    ASSERT_GE(log.size(), expected.size());
    EXPECT_EQ(std::vector<sim::Request>(log.begin(), log.begin() + static_cast<long>(expected.size())), expected);
    EXPECT_EQ(device.slot(2), (std::vector<std::uint8_t>{0x41, 0x42, 0x43}));

    EXPECT_EQ(result.end, UploadEnd::finished);
    EXPECT_EQ(result.bytes_sent, 3);
    EXPECT_EQ(result.verification, Verification::matched);
    EXPECT_TRUE(result.refreshed);
    EXPECT_EQ(view.captions, (std::vector<std::string>{erase_caption, sending_caption}));
    EXPECT_EQ(view.progress_max, 3);
    EXPECT_EQ(view.progress, (std::vector<int>{3, 3}));
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(list.rows.size(), 8u);
    EXPECT_EQ(list.rows[2], "2 3");
}

struct StoreCase {
    const char *name;
    int size;
    int slot;
    std::uint16_t high, low; // the size's halves in the erase and the commit
    std::vector<int> chunks; // reg_arg of each chunk
};

void PrintTo(const StoreCase &c, std::ostream *os) { *os << c.name; }

std::vector<int> full_chunks_then(int full, int last) {
    std::vector<int> chunks(static_cast<std::size_t>(full), chunk_max_bytes);
    chunks.push_back(last);
    return chunks;
}

class UploadStores : public Upload, public ::testing::WithParamInterface<StoreCase> {};

TEST_P(UploadStores, TheFileByteForByteInChunksOfAtMost240) {
    const StoreCase &c = GetParam();
    const auto bytes = pattern(static_cast<std::size_t>(c.size));

    const UploadResult result = run(make_file(bytes), c.slot);

    const auto log = take_log();
    EXPECT_EQ(device.slot(c.slot), bytes);
    EXPECT_EQ(chunk_args(log), c.chunks);
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(std::vector<sim::Request>(log.begin(), log.begin() + 5), erase_writes(c.slot, c.high, c.low));
    EXPECT_TRUE(contains(log, commit_writes(c.slot, c.high, c.low)));
    EXPECT_EQ(view.progress_max, c.size);
    EXPECT_EQ(result.bytes_sent, c.size);
    EXPECT_EQ(result.verification, Verification::matched);
    EXPECT_TRUE(view.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Sizes, UploadStores,
                         ::testing::Values(StoreCase{"empty", 0, 0, 0, 0, {}}, StoreCase{"one", 1, 7, 0, 1, {1}},
                                           StoreCase{"odd_under_a_chunk", 239, 1, 0, 239, {239}},
                                           StoreCase{"one_full_chunk", 240, 2, 0, 240, {240}},
                                           StoreCase{"one_over", 241, 4, 0, 241, {240, 1}},
                                           StoreCase{"two_full_chunks", 480, 5, 0, 480, {240, 240}},
                                           StoreCase{"over_64k", 70000, 3, 0x0001, 0x1170, full_chunks_then(291, 160)}),
                         [](const auto &info) { return std::string(info.param.name); });

// The bytes a text-mode read would change or stop at (CR LF, 0x1A), in a folder and a file named in Cyrillic.
TEST_F(Upload, CrLfAndEndOfFileBytesFromACyrillicFolderLandWhole) {
    std::vector<std::uint8_t> bytes;
    for (int i = 0; bytes.size() < 1000; ++i) {
        const std::uint8_t run[] = {'\r', '\n', 0x1A, static_cast<std::uint8_t>(i), '\n', '\r', 0x00};
        bytes.insert(bytes.end(), std::begin(run), std::end(run));
    }
    const std::filesystem::path folder = dir / std::filesystem::u8path("Звуки объявлений");
    std::filesystem::create_directory(folder);
    const std::filesystem::path file = folder / std::filesystem::u8path("вокзал.bin");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    EXPECT_EQ(upload_file_refusal(file.u8string()), "");
    const UploadResult result = run(file.u8string(), 4);

    EXPECT_EQ(device.slot(4), bytes);
    EXPECT_EQ(result.bytes_sent, static_cast<std::int32_t>(bytes.size()));
    EXPECT_EQ(result.verification, Verification::matched);
    EXPECT_TRUE(view.messages.empty());
}

// --- The rate and the summary

struct RateStep {
    std::int32_t speed_acc;
    int n;
    std::int32_t d_ms;
    std::int32_t next;
    const char *label;
};

TEST(UploadRate, SmoothsOnlyWhenTimePassed) {
    const RateStep steps[] = {
        {0, 240, 16, 15000, "937 b/s"},
        {15000, 240, 16, 29063, "1816 b/s"},
        {29063, 240, 0, 29063, "1816 b/s"},  // the same tick: unchanged
        {29063, 240, -5, 29063, "1816 b/s"}, // a clock read out of order: unchanged
        {0, 1, 3, 333, "20 b/s"},            // n*1000/d truncated toward zero
        {-100, 0, 1, -94, "-5 b/s"},         // speed_acc/16 truncated toward zero, not floored
    };
    for (const RateStep &s : steps) {
        const std::int32_t next = updated_speed_acc(s.speed_acc, s.n, s.d_ms);
        EXPECT_EQ(next, s.next) << s.speed_acc << " " << s.n << " " << s.d_ms;
        EXPECT_EQ(rate_text(next), s.label) << s.speed_acc << " " << s.n << " " << s.d_ms;
    }
}

TEST(UploadRate, TickDifferenceSurvivesTheWrapAndReadsAsSigned) {
    EXPECT_EQ(tick_difference(16, 0), 16);
    EXPECT_EQ(tick_difference(8, 0xFFFFFFF8u), 16);
    EXPECT_EQ(tick_difference(0, 16), -16);
}

TEST(UploadSummary, WholeSecondsAndTruncatedRate) {
    struct Row {
        std::int32_t bytes;
        std::uint32_t elapsed_ms;
        const char *text;
    };
    const Row rows[] = {
        {18412, 2000, "2c [9206 b/s]"},
        {12345, 12345, "12c [999 b/s]"}, // 12.345000267f seconds: 999.99997 truncates to 999
        {5000, 0, "0c [0 b/s]"},         // no time base: rate 0, no division by zero
        {0, 0, "0c [0 b/s]"},            // the summary of a file that could not be opened
        {0, 1500, "1c [0 b/s]"},
        {240, 999, "0c [240 b/s]"},
        {2147483647, 1, "0c [2147483545000 b/s]"}, // no overflow of the rate (1 ms is 0.0010000000475f s)
    };
    for (const Row &r : rows)
        EXPECT_EQ(summary_text(r.bytes, r.elapsed_ms), r.text) << r.bytes << " in " << r.elapsed_ms << " ms";
}

// The clock starts just short of its wrap, so a chunk's 16 ms straddle it.
TEST_F(Upload, RateCarriesOverToTheNextUpload) {
    clock_now = 0xFFFFFFF8u;
    run(make_file(pattern(480)), 0);
    EXPECT_EQ(state.speed_acc, 29063);
    // start, then t0 and t1 of each chunk, then the summary: 80 ms.
    EXPECT_EQ(view.rate_texts, (std::vector<std::string>{"937 b/s", "1816 b/s", "0c [6000 b/s]"}));

    view.rate_texts.clear();
    run(make_file(pattern(240), "second.bin"), 1);
    EXPECT_EQ(state.speed_acc, 29063 - 1816 + 15000);
    EXPECT_EQ(view.rate_texts.front(), "2640 b/s");
}

TEST_F(Upload, AckWithinOneTickKeepsTheRateButRewritesTheLabel) {
    clock_step = 0;
    state.speed_acc = 15000;
    run(make_file(pattern(300)), 0);
    EXPECT_EQ(state.speed_acc, 15000);
    EXPECT_EQ(view.rate_texts, (std::vector<std::string>{"937 b/s", "937 b/s", "0c [0 b/s]"}));
}

// --- Cancel

struct CancelCase {
    const char *name;
    // Raises stop_requested from the pump when it returns true.
    std::function<bool(const Upload &, int commit_pumps)> trigger;
    std::vector<int> chunks;
    int commit_reads;
    // The cancel ended the chunks before the file's end; else the upload keeps its own result.
    bool stops_the_chunks = true;
};

void PrintTo(const CancelCase &c, std::ostream *os) { *os << c.name; }

class UploadCancel : public Upload, public ::testing::WithParamInterface<CancelCase> {};

std::vector<CancelCase> cancel_cases() {
    return {
        // The erase runs to its end; one chunk goes, then the commit, whose wait leaves after one read.
        {"during_the_erase", [](const Upload &u, int) { return u.erasing(); }, {240}, 1},
        {"during_the_chunks", [](const Upload &u, int) { return u.after_bytes(480); }, {240, 240}, 1},
        {"after_the_last_chunk", [](const Upload &u, int) { return u.after_bytes(1000); }, full_chunks_then(4, 40), 1,
         false},
        {"during_the_commit_wait", [](const Upload &, int commit_pumps) { return commit_pumps == 2; },
         full_chunks_then(4, 40), 2, false},
    };
}

TEST_P(UploadCancel, EndsAtTheNextCheckAndStillCommitsTheFullSize) {
    const CancelCase &c = GetParam();
    device.set_busy_polls(3); // every wait would make four reads without the cancel
    int commit_pumps = 0;
    bool raised = false;
    on_pump = [&] {
        if (device.reg(reg_cmd) == cmd_commit)
            ++commit_pumps;
        if (!raised && c.trigger(*this, commit_pumps)) {
            state.stop_requested = true; // what the dialog's cancel does
            raised = true;
        }
    };

    const UploadResult result = run(make_file(pattern(1000)), 6);

    const auto log = take_log();
    EXPECT_EQ(chunk_args(log), c.chunks);
    EXPECT_TRUE(contains(log, commit_writes(6, 0, 1000)));
    EXPECT_EQ(commit_reads(log), c.commit_reads);
    EXPECT_EQ(count(log, write(reg_cmd, cmd_slot_info)), slot_count); // the refresh still runs
    EXPECT_EQ(view.rate_texts.back().find("c ["), 1u);
    EXPECT_FALSE(state.stop_requested);
    EXPECT_EQ(result.cancelled, c.stops_the_chunks);
    if (!c.stops_the_chunks) {
        // The whole file went: the slot's size is checked as after any upload.
        EXPECT_EQ(result.verification, Verification::matched);
        EXPECT_TRUE(view.messages.empty());
        return;
    }
    EXPECT_EQ(result.verification, Verification::not_checked);
    // The summary stays; the box tells that the upload was cut, after the refresh.
    const int sent = std::accumulate(c.chunks.begin(), c.chunks.end(), 0);
    EXPECT_EQ(view.messages, std::vector<std::string>{"Загрузка: Загрузка отменена: в слоте 6 сохранено " +
                                                      grouped_number(sent) + " из 1 000 байт."});
}

INSTANTIATE_TEST_SUITE_P(Stages, UploadCancel, ::testing::ValuesIn(cancel_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A cancel pressed while the upload waited its turn is taken in at its first check point, before any write:
// nothing goes to the device, the slot keeps its file, and the operator is told so.
TEST_F(Upload, CancelBeforeTheFirstWriteSendsNothing) {
    device.set_slot(6, {7, 7, 7});
    bool raised = false;
    on_pump = [&] {
        if (!raised)
            state.stop_requested = raised = true;
    };

    const UploadResult result = run(make_file(pattern(1000)), 6);

    EXPECT_TRUE(take_log().empty());
    EXPECT_EQ(device.slot(6), (std::vector<std::uint8_t>{7, 7, 7}));
    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(result.cancelled_before_start);
    EXPECT_EQ(result.bytes_sent, 0);
    EXPECT_FALSE(result.refreshed);
    EXPECT_FALSE(state.stop_requested);
    EXPECT_TRUE(view.captions.empty());
    EXPECT_EQ(view.messages,
              std::vector<std::string>{"Загрузка: Загрузка отменена: ничего не отправлено, слот 6 не изменён."});
}

TEST_F(Upload, StopLeftFromAnEarlierUploadIsCleared) {
    state.stop_requested = true;
    const UploadResult result = run(make_file(pattern(1000)), 1);
    EXPECT_EQ(chunk_args(take_log()), full_chunks_then(4, 40));
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.verification, Verification::matched);
}

// --- Files that cannot be sent

struct RefuseCase {
    const char *name;
    std::function<std::string(Upload &)> make_path;
    const char *message;
};

void PrintTo(const RefuseCase &c, std::ostream *os) { *os << c.name; }

class UploadRefuses : public Upload, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(UploadRefuses, BeforeAnyRegisterAndStillRefreshes) {
    const RefuseCase &c = GetParam();

    const UploadResult result = run(c.make_path(*this), 3);

    // The refresh is the first thing the device hears.
    const auto log = take_log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], write(reg_data, 0));
    EXPECT_EQ(log[1], write(reg_cmd, cmd_slot_info));
    EXPECT_EQ(count(log, write(reg_cmd, cmd_erase)) + count(log, write(reg_cmd, cmd_commit)), 0);
    EXPECT_EQ(view.messages, (std::vector<std::string>{std::string("Ошибка: ") + c.message}));
    EXPECT_EQ(view.rate_texts, (std::vector<std::string>{"0c [0 b/s]"}));
    EXPECT_FALSE(view.progress_max);
    EXPECT_TRUE(view.captions.empty());
    EXPECT_EQ(list.rows.size(), 8u);
    EXPECT_EQ(result.bytes_sent, 0);
    EXPECT_EQ(result.verification, Verification::not_checked);
}

std::string sparse_file(Upload &u, off_t size) {
    const std::string path = u.make_file({}, "huge.bin");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
}

// A pipe with no writer: opening it for reading must neither block nor be taken for a file.
std::string fifo(Upload &u) {
    const std::string path = (u.dir / "pipe").string();
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UploadRefuses,
    ::testing::Values(
        RefuseCase{"missing", [](Upload &u) { return (u.dir / "none").string(); }, "Не могу открыть файл."},
        RefuseCase{"directory", [](Upload &u) { return u.dir.string(); }, "Не могу открыть файл."},
        RefuseCase{"fifo", [](Upload &u) { return fifo(u); }, "Не могу открыть файл."},
        RefuseCase{"two_gib", [](Upload &u) { return sparse_file(u, off_t{1} << 31); }, "Файл слишком большой."},
        // Its low 32 bits alone would read as a 3-byte file.
        RefuseCase{"four_gib_and_three", [](Upload &u) { return sparse_file(u, (off_t{1} << 32) + 3); },
                   "Файл слишком большой."}),
    [](const auto &info) { return std::string(info.param.name); });

// The descriptor of the upload's file is swapped for a directory's, so its next read fails with EISDIR.
void break_reads_of(const std::string &path) {
    const auto target = std::filesystem::canonical(path);
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) != target)
            continue;
        const int directory = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(directory, 0);
        ASSERT_GE(::dup2(directory, std::stoi(entry.path().filename().string())), 0);
        ::close(directory);
        return;
    }
    FAIL() << "the upload's file is not open";
}

TEST_F(Upload, ReadErrorMidFileIsReportedAndTheCommitKeepsTheFullSize) {
    const auto path = make_file(pattern(70000));
    on_pump = [&] {
        if (sending() && view.progress.size() == 2 && view.progress.back() == 480)
            break_reads_of(path);
    };

    const UploadResult result = run(path, 3);

    const auto log = take_log();
    EXPECT_EQ(chunk_args(log), (std::vector<int>{240, 240}));
    EXPECT_TRUE(contains(log, commit_writes(3, 0x0001, 0x1170)));
    EXPECT_TRUE(result.read_error);
    EXPECT_EQ(result.bytes_sent, 480);
    // The device kept the 480 bytes it got, which the verification also reports.
    EXPECT_EQ(view.messages,
              (std::vector<std::string>{"Ошибка: Ошибка чтения файла.", "Ошибка? Файл загружен не полностью."}));
    EXPECT_EQ(result.verification, Verification::mismatched);
}

// --- A device that fails the upload

TEST_F(Upload, DeviceKeepingFewerBytesIsNotASuccess) {
    device.set_fault(sim::Fault::short_store);
    const UploadResult result = run(make_file(pattern(500)), 4);
    EXPECT_EQ(device.slot(4)->size(), 499u);
    EXPECT_EQ(result.verification, Verification::mismatched);
    EXPECT_EQ(view.messages, (std::vector<std::string>{"Ошибка? Файл загружен не полностью."}));
    EXPECT_EQ(list.rows[4], "4 499");
}

TEST_F(Upload, SilentDeviceMidChunksStopsTheTrafficAndSkipsTheRefresh) {
    state.bounds.chunk = {300ms, 300ms};
    // The erase (five writes and a read) and two chunks (three writes and a read each) are answered.
    device.set_fault(sim::Fault::silent_after, 6 + 2 * 4);

    const UploadResult result = run(make_file(pattern(1000)), 5);

    const auto log = take_log();
    EXPECT_EQ(result.end, UploadEnd::unresponsive);
    EXPECT_EQ(result.bytes_sent, 480);
    // The third chunk's data went three times unanswered; its byte count and command were not sent.
    EXPECT_EQ(chunk_args(log), (std::vector<int>{240, 240}));
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const sim::Request &r) { return r.function == 0x10; }), 5);
    EXPECT_EQ(log.back().function, 0x10);
    EXPECT_EQ(count(log, write(reg_cmd, cmd_commit)), 0);
    EXPECT_EQ(count(log, write(reg_cmd, cmd_slot_info)), 0);
    EXPECT_EQ(view.messages, (std::vector<std::string>{"Ошибка: Устройство не отвечает."}));
    EXPECT_TRUE(list.rows.empty());
    EXPECT_TRUE(list.messages.empty());
    // The summary of the bytes sent, over six clock steps: the start, t0 and t1 of two chunks, t0 of the third.
    EXPECT_EQ(view.rate_texts.back(), summary_text(480, 6 * 16));
    EXPECT_FALSE(state.stop_requested);
}

// --- Frames lost or garbled on the line: done only when the slot holds the file's size

bool data_write(const sim::Request &r) { return r.function == 0x10 && r.first_register == reg_data; }

struct LineCase {
    const char *name;
    std::function<sim::LineFaults()> line;
    std::vector<std::string> messages;
    Verification verification;
    bool lands;    // the slot holds the file byte for byte
    long commands; // the commit codes sent
};

void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class UploadOnALossyLine : public Upload, public ::testing::WithParamInterface<LineCase> {};

std::vector<LineCase> line_cases() {
    using F = sim::FrameFault;
    const std::string unanswered = "Ошибка: Устройство не отвечает.";
    return {
        // Lost on its way in, the data window kept the last chunk's bytes, which the device then stored again.
        {"chunk_data_lost_once",
         [] { return fault_on(data_write, F::lose_request, 2); },
         {},
         Verification::matched,
         true,
         1},
        {"chunk_data_answer_garbled",
         [] { return fault_on(data_write, F::garble_answer, 2); },
         {},
         Verification::matched,
         true,
         1},
        {"chunk_data_never_answered",
         [] { return fault_on(data_write, F::lose_request, 2, 3); },
         {unanswered},
         Verification::not_checked,
         false,
         0},
        // Lost, the commit's slot would have been the last chunk's byte count: another slot.
        {"commit_slot_lost_once",
         [] { return fault_on(is(SimFixture::write(reg_arg, 5)), F::lose_request); },
         {},
         Verification::matched,
         true,
         1},
        {"commit_slot_never_answered",
         [] { return fault_on(is(SimFixture::write(reg_arg, 5)), F::lose_request, 1, 3); },
         {unanswered},
         Verification::not_checked,
         false,
         0},
        {"erase_slot_never_answered",
         [] { return fault_on(is(SimFixture::write(reg_data + 1, 5)), F::lose_answer, 1, 3); },
         {unanswered},
         Verification::not_checked,
         false,
         0},
        // A command is never sent twice; the lost chunk shows in the slot's size.
        {"chunk_command_lost",
         [] { return fault_on(is(SimFixture::write(reg_cmd, cmd_chunk)), F::lose_request, 2); },
         {"Ошибка? Файл загружен не полностью."},
         Verification::mismatched,
         false,
         1},
        // Unanswered, the erase or the commit may not have been carried out, and the slot's size cannot tell:
        // the slot starts with another file of the same size.
        {"commit_answer_lost",
         [] { return fault_on(is(SimFixture::write(reg_cmd, cmd_commit)), F::lose_answer); },
         {"Ошибка: Не удалось проверить загрузку."},
         Verification::unverified,
         true,
         1},
        {"commit_lost",
         [] { return fault_on(is(SimFixture::write(reg_cmd, cmd_commit)), F::lose_request); },
         {"Ошибка: Не удалось проверить загрузку."},
         Verification::unverified,
         false,
         0},
        {"erase_command_lost",
         [] { return fault_on(is(SimFixture::write(reg_cmd, cmd_erase)), F::lose_request); },
         {"Ошибка: Не удалось проверить загрузку."},
         Verification::unverified,
         false,
         1},
        // The report of slot 5 is the sixth of the final refresh.
        {"report_unread",
         [] { return fault_on(is(SimFixture::read(reg_data, 4)), F::lose_answer, 6); },
         {"Ошибка: Не удалось проверить загрузку."},
         Verification::unverified,
         true,
         1},
    };
}

TEST_P(UploadOnALossyLine, NeverDoneWithOtherBytesInTheSlot) {
    const LineCase &c = GetParam();
    const auto file = pattern(1000);
    device.set_slot(5, std::vector<std::uint8_t>(file.size(), 0xEE));
    device.set_line_faults(c.line());

    const UploadResult result = run(make_file(file), 5);

    EXPECT_EQ(view.messages, c.messages);
    EXPECT_EQ(result.verification, c.verification);
    EXPECT_EQ(device.slot(5) == file, c.lands);
    EXPECT_EQ(count(take_log(), write(reg_cmd, cmd_commit)), c.commands); // as the device received them
    for (int other = 0; other < slot_count; ++other)
        EXPECT_TRUE(other == 5 || !device.slot(other)) << "slot " << other;
}

INSTANTIATE_TEST_SUITE_P(Faults, UploadOnALossyLine, ::testing::ValuesIn(line_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Да to "Файл загружен не полностью." sends the whole file again into the same slot.
TEST_F(Upload, IncompleteUploadIsSentAgainWhenTheOperatorSaysYes) {
    const auto file = pattern(700);
    device.set_line_faults(fault_on(is(write(reg_cmd, cmd_chunk)), sim::FrameFault::lose_request, 2));
    view.yes_answers = 1;

    const UploadResult result = run(make_file(file), 3);

    EXPECT_EQ(view.messages, std::vector<std::string>{"Ошибка? Файл загружен не полностью."});
    EXPECT_EQ(result.attempts, 2);
    EXPECT_EQ(result.verification, Verification::matched);
    EXPECT_EQ(device.slot(3), file);
    const auto log = take_log();
    EXPECT_EQ(count(log, write(reg_cmd, cmd_erase)), 2);
    EXPECT_EQ(count(log, write(reg_arg, 3)), 2);
    EXPECT_EQ(list.rows[3], "3 700");
}

// --- The link closed from the pump: no request after the read in progress

struct CloseCase {
    const char *name;
    std::function<bool(const Upload &)> when;
    int sent; // bytes acknowledged when the link closed
};

void PrintTo(const CloseCase &c, std::ostream *os) { *os << c.name; }

class UploadLinkClosed : public Upload, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(UploadLinkClosed, EndsWithNoRequestAfterAndSaysSo) {
    device.set_busy_polls(2);
    std::vector<sim::Request> log_at_close;
    on_pump = [&] {
        if (state.link.is_open() && GetParam().when(*this)) {
            log_at_close = device.log();
            state.link.close();
        }
    };

    const UploadResult result = run(make_file(pattern(1000)), 2);

    ASSERT_FALSE(log_at_close.empty());
    EXPECT_EQ(device.log(), log_at_close);
    EXPECT_EQ(result.end, UploadEnd::closed);
    EXPECT_EQ(result.outcome, WaitOutcome::closed);
    EXPECT_EQ(view.messages, std::vector<std::string>{"Загрузка: Загрузка прервана: соединение закрыто, отправлено " +
                                                      grouped_number(GetParam().sent) + " из 1 000 байт."});
    EXPECT_TRUE(list.rows.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, UploadLinkClosed,
    ::testing::Values(
        CloseCase{"in_the_erase_wait",
                  [](const Upload &u) { return u.view.captions == std::vector<std::string>{erase_caption}; }, 0},
        CloseCase{"after_a_chunk", [](const Upload &u) { return u.view.progress.size() == 1; }, 240},
        CloseCase{"in_the_commit_wait", [](const Upload &u) { return u.device.reg(reg_cmd) == cmd_commit; }, 1000}),
    [](const auto &info) { return std::string(info.param.name); });

// The progress line: the rate is taken from the first report on, so the time left needs two reports.
TEST(UploadProgressLine, ShowsBytesPercentAndTimeLeft) {
    struct Step {
        std::int64_t sent;
        std::uint32_t at_ms;
        const char *text;
    };
    const Step steps[] = {
        {240, 5000, "Слот 3 · 240 из 70 001 байт · 0 %"},
        {24240, 8000, "Слот 3 · 24 240 из 70 001 байт · 34 % · осталось 6 с"}, // 8 bytes/ms, 45 761 left
        {48000, 10970, "Слот 3 · 48 000 из 70 001 байт · 68 % · осталось 3 с"},
        {70001, 13000, "Слот 3 · 70 001 из 70 001 байт · 100 % · осталось 0 с"},
    };
    UploadProgress progress(3, 70001);
    for (const Step &step : steps)
        EXPECT_EQ(progress.text(step.sent, step.at_ms), step.text);
    EXPECT_EQ(upload_progress_text(0, 0, 0, std::nullopt), "Слот 0 · 0 из 0 байт · 100 %");
    // The tick count wraps between two reports.
    UploadProgress wrapped(1, 2000);
    wrapped.text(0, 0xFFFFFF00u);
    EXPECT_EQ(wrapped.text(1000, 0x000002E8u), "Слот 1 · 1 000 из 2 000 байт · 50 % · осталось 1 с");
}

} // namespace
} // namespace tonalit::test
