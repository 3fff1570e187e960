// What seeing the line costs, and whether its verdict is right:
//  1. a 64 KiB upload at 115200 bit/s on the paced simulated line, the exchange log fed as the window feeds
//     it, with and without its file being written: the time the observer spends per exchange, measured inside
//     the upload, and the uploads' own times;
//  2. the line statistics' cost per exchange, alone;
//  3. the verdict on simulated lines: silent, wrong speed (bytes that never frame), exceptions only, 1 % loss,
//     an echoing adapter, clean.
//   line_log [--rounds N] [--size BYTES]

#include "bench_options.h"
#include "exchange_log.h"
#include "line_verdict.h"
#include "recording_views.h"
#include "registers.h"
#include "sim_device.h"
#include "status_poll.h"
#include "temp_file.h"
#include "upload.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <unistd.h>

using namespace tonalit;
using Clock = std::chrono::steady_clock;

namespace {

using QuietUploadView = support::RecordingViews;
using QuietListView = support::RecordingViews;

struct UploadRun {
    double seconds = 0;     // erase to the final refresh's start
    double observer_ms = 0; // summed over the exchanges
    std::uint64_t exchanges = 0;
    std::uintmax_t file_bytes = 0;
    bool ok = false;
};

UploadRun upload_once(const std::string &payload, int size, const std::string &folder) {
    sim::Options options;
    options.line_speed = 115200;
    sim::Device device(options);
    PanelState state;
    ExchangeLog log;
    log.set_header({"bench", device.port(), "115200"});
    UploadRun run;
    state.link.set_exchange_observer([&](const Exchange &e) {
        const auto start = Clock::now();
        log.record(e);
        run.observer_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++run.exchanges;
    });
    if (!folder.empty() && !log.start_file_in_folder(folder).empty())
        return run;
    if (state.link.open(device.port(), 115200, device.address()) != OpenResult::opened)
        return run;
    QuietUploadView view;
    QuietListView list;
    const auto start = Clock::now();
    const UploadResult result = upload(state, payload, 3, view, list, [] {});
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = result.end == UploadEnd::finished && result.bytes_sent == size && view.texts.empty();
    if (!folder.empty()) {
        const std::string path = log.file_path();
        log.stop_file();
        log.flush_file(); // the file's writer thread writes what the upload recorded
        run.file_bytes = std::filesystem::file_size(path);
        std::filesystem::remove(path);
    }
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void file_cost(int rounds, int size) {
    const bench::TempFile payload(bench::random_bytes(size, 23));
    const std::string folder = std::filesystem::temp_directory_path() / ("line_log_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::vector<double> plain_s, file_s, plain_us, file_us;
    std::uint64_t exchanges = 0;
    std::uintmax_t bytes = 0;
    bool all_ok = true;
    for (int i = 0; i < rounds; ++i) {
        // Alternating, so that the machine's load falls on both alike.
        const UploadRun plain = upload_once(payload.path(), size, {});
        const UploadRun written = upload_once(payload.path(), size, folder);
        all_ok = all_ok && plain.ok && written.ok;
        plain_s.push_back(plain.seconds);
        file_s.push_back(written.seconds);
        plain_us.push_back(1000 * plain.observer_ms / static_cast<double>(std::max<std::uint64_t>(plain.exchanges, 1)));
        file_us.push_back(1000 * written.observer_ms /
                          static_cast<double>(std::max<std::uint64_t>(written.exchanges, 1)));
        exchanges = written.exchanges;
        bytes = written.file_bytes;
    }
    std::filesystem::remove_all(folder);
    const double extra_us = median(file_us) - median(plain_us);
    const double share = extra_us * static_cast<double>(exchanges) / (median(file_s) * 1e6) * 100;
    std::printf("1. %d-byte upload at 115200 bit/s, %d rounds each, %llu exchanges, %ju bytes of log file%s\n", size,
                rounds, static_cast<unsigned long long>(exchanges), bytes, all_ok ? "" : "  (AN UPLOAD FAILED)");
    std::printf("   upload time, median: %.3f s without the file, %.3f s with it (%+.2f %%)\n", median(plain_s),
                median(file_s), (median(file_s) / median(plain_s) - 1) * 100);
    std::printf("   the log's observer per exchange, median: %.1f us without the file, %.1f us with it\n",
                median(plain_us), median(file_us));
    std::printf("   the file's own cost: %.1f us per exchange = %.3f %% of the upload's time (bound: 1 %%)\n", extra_us,
                share);
}

void statistics_cost() {
    LineStatistics statistics;
    Exchange e;
    e.address = 50;
    e.function = 0x10;
    e.first_register = reg_data;
    e.values.assign(120, 0x1234);
    constexpr int exchanges = 2'000'000;
    const auto start = Clock::now();
    for (int i = 0; i < exchanges; ++i) {
        e.outcome = i % 97 == 0 ? ExchangeOutcome::silent : ExchangeOutcome::answered;
        e.address = 50 + i % 3;
        e.sent = start;
        e.ended = start + std::chrono::microseconds(i % 20'000);
        statistics.record(e);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / exchanges;
    const std::uint64_t counted = statistics.find(50)->requests;
    // A chunk's exchange takes about 27 ms on the wire at 115200 bit/s (263 request bytes and the answer).
    std::printf("2. line statistics: %.0f ns per exchange (%llu counted at address 50) = %.5f %% of a chunk's 27 ms "
                "exchange at 115200 bit/s\n",
                ns, static_cast<unsigned long long>(counted), ns / 27e6 * 100);
}

struct SimulatedLine {
    const char *name;
    std::function<void(sim::Options &)> make;
    LineCondition expected;
    int polls;
};

void verdicts() {
    const std::vector<SimulatedLine> lines = {
        {"silent", [](sim::Options &o) { o.fault = sim::Fault::silent; }, LineCondition::silent, 3},
        // At another speed than the device's the bytes arrive but never pass the CRC: every answer garbled.
        {"wrong speed", [](sim::Options &o) { o.line.garble_answer = 1.0; }, LineCondition::garbled, 3},
        {"exceptions only", [](sim::Options &o) { o.fault = sim::Fault::exception; }, LineCondition::refused, 100},
        {"1 % loss",
         [](sim::Options &o) {
             o.line.lose_answer = 0.01;
             o.line.seed = 7;
         },
         LineCondition::noisy, 300},
        {"echo", [](sim::Options &o) { o.line.echo = true; }, LineCondition::echo, 300},
        {"clean", [](sim::Options &) {}, LineCondition::clean, 300},
    };
    std::printf("3. verdicts on simulated lines (status polls of three reads each):\n");
    std::printf("   %-16s %6s  %-12s %-12s %s\n", "line", "reads", "expected", "verdict", "");
    for (const SimulatedLine &line : lines) {
        sim::Options options;
        line.make(options);
        sim::Device device(options);
        PanelState state;
        LineStatistics statistics;
        state.link.set_exchange_observer([&](const Exchange &e) { statistics.record(e); });
        state.link.open(device.port(), 115200, device.address());
        for (int i = 0; i < line.polls; ++i)
            read_status(state.link);
        const LineVerdict verdict = line_verdict(*statistics.find(50), {115200, false});
        std::printf("   %-16s %6llu  %-12s %-12s %s\n      %s\n", line.name,
                    static_cast<unsigned long long>(statistics.find(50)->requests), condition_name(line.expected),
                    condition_name(verdict.condition), verdict.condition == line.expected ? "right" : "WRONG",
                    verdict.text.c_str());
    }
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 5;
    int size = 64 * 1024;
    bench::BenchOptions options("line_log", "Usage: line_log [--rounds N] [--size BYTES]\n");
    options.number("--rounds", rounds, 1, 1000).number("--size", size, 1, 1 << 30);
    if (const auto done = options.parse(argc, argv))
        return *done;
    file_cost(rounds, size);
    statistics_cost();
    verdicts();
    return 0;
}
