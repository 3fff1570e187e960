// lossy_upload: uploads a file with the panel's upload engine to the simulated device over a line that loses
// and garbles frames at a seeded rate, and counts per rate how the uploads ended: landed byte for byte, the
// operator told, and done with other bytes in the slot (which must never happen). The slot starts each run
// with another file of the same size, so an upload whose erase or commit never took effect cannot pass for
// one that landed.
//
// A rate r applies to every frame: a request is lost with probability r (a garbled request is dropped by the
// device, which is the same), an answer is lost with probability r/2 and garbled with probability r/2.

#include "bench_options.h"
#include "number_text.h"
#include "panel_state.h"
#include "recording_views.h"
#include "registers.h"
#include "sim_device.h"
#include "slot_list.h"
#include "temp_file.h"
#include "upload.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace tonalit::bench {
namespace {

using Clock = std::chrono::steady_clock;

const char usage[] = R"(Usage: lossy_upload [options]
Uploads a file to the simulated device, paced, over a line that loses and garbles frames, for each
seed at each loss rate, and prints per rate: landed byte for byte at the first send and after the
operator's Да to sending again / operator told / done with other bytes in the slot. Exits non-zero
when an upload ended as done with other bytes in the slot, or when fewer than 19 of 20 landed at 0.1 %.

  --size BYTES     the file's size (default 24000)
  --speed BITS     the line's speed (default 115200)
  --seeds N        seeds per rate, 1..N (default 20)
  --jobs N         uploads run at the same time, each on a device of its own (default 10)
  --send-again N   the operator answers Да to the offer to send again this many times (default 2)
  --help           this text
)";

struct Config {
    int size = 24000;
    int speed = 115200;
    int seeds = 20;
    int jobs = 10;
    int send_again = 2;
};

constexpr double rates[] = {0.001, 0.005, 0.01};
constexpr int upload_slot = 3;

Config parse_options(int argc, char **argv) {
    Config config;
    BenchOptions options("lossy_upload", usage);
    options.number("--size", config.size, 1, 1 << 24)
        .number("--speed", config.speed, 1200, 4000000)
        .number("--seeds", config.seeds, 1, 1000)
        .number("--send-again", config.send_again, 0, 10)
        .number("--jobs", config.jobs, 1, 64);
    if (const auto done = options.parse(argc, argv))
        std::exit(*done);
    return config;
}


struct Run {
    bool landed_first = false; // by the first send
    bool landed = false;
    bool told = false;
    bool false_done = false; // ended as done, untold, with other bytes in the slot
    double seconds = 0;
    std::string told_text;
};

Run run_one(const Config &config, double rate, std::uint32_t seed) {
    sim::Options options;
    options.line_speed = config.speed;
    options.line.seed = seed;
    options.line.lose_request = rate;
    options.line.lose_answer = rate / 2;
    options.line.garble_answer = rate / 2;
    sim::Device device(options);
    const auto bytes = random_bytes(config.size, seed);
    auto earlier = bytes;
    std::reverse(earlier.begin(), earlier.end()); // another file of the same size
    earlier.front() ^= 0xFF;
    device.set_slot(upload_slot, earlier);
    const TempFile file(bytes);

    PanelState state;
    if (state.link.open(device.port(), config.speed, device.address()) != OpenResult::opened)
        throw std::runtime_error("cannot open " + device.port());
    // What the operator is shown; the offer to send again is taken send_again times.
    support::RecordingViews view;
    view.yes_answers = config.send_again;
    const auto started = Clock::now();
    const UploadResult result = upload(state, file.path(), upload_slot, view, view, {});
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.landed = device.slot(upload_slot) == bytes;
    run.landed_first = run.landed && result.attempts == 1;
    run.told = !view.texts.empty();
    run.false_done = !run.told && !run.landed;
    if (run.told)
        run.told_text = view.texts.front();
    if (!run.told && result.verification != Verification::matched)
        run.false_done = true; // ended untold without a match: counted as a failure of the panel
    return run;
}

int run_bench(const Config &config) {
    std::printf("%d-byte uploads at %d bit/s on the paced simulated device, %d seeds per rate\n\n", config.size,
                config.speed, config.seeds);
    std::printf("| loss rate of frames | landed byte for byte: first send | after sending again (Да, up to %d "
                "times) | operator told | done with other bytes in the slot | mean time of an upload |\n"
                "|---|---|---|---|---|---|\n",
                config.send_again);
    bool failed = false;
    for (const double rate : rates) {
        std::vector<Run> runs(static_cast<std::size_t>(config.seeds));
        std::atomic<int> next{0};
        std::mutex error_mutex;
        std::string error;
        std::vector<std::thread> workers;
        for (int j = 0; j < std::min(config.jobs, config.seeds); ++j) {
            workers.emplace_back([&] {
                for (int i = next++; i < config.seeds; i = next++) {
                    try {
                        runs[static_cast<std::size_t>(i)] = run_one(config, rate, static_cast<std::uint32_t>(i + 1));
                    } catch (const std::exception &e) {
                        std::lock_guard<std::mutex> lock(error_mutex);
                        error = e.what();
                    }
                }
            });
        }
        for (auto &worker : workers)
            worker.join();
        if (!error.empty())
            throw std::runtime_error(error);
        int landed_first = 0, landed = 0, told = 0, false_done = 0;
        double seconds = 0;
        for (const Run &run : runs) {
            landed_first += run.landed_first;
            landed += run.landed;
            told += run.told;
            false_done += run.false_done;
            seconds += run.seconds;
        }
        std::printf("| %.1f %% | %d of %d | %d of %d | %d | %d | %.2f s |\n", rate * 100, landed_first, config.seeds,
                    landed, config.seeds, told, false_done, seconds / config.seeds);
        std::fflush(stdout);
        for (std::size_t i = 0; i < runs.size(); ++i)
            if (runs[i].told)
                std::fprintf(stderr, "  %.1f %% seed %zu: %s%s\n", rate * 100, i + 1, runs[i].told_text.c_str(),
                             runs[i].landed ? " (the file landed)" : "");
        if (false_done > 0)
            failed = true;
        if (rate == rates[0] && landed * 20 < 19 * config.seeds)
            failed = true;
    }
    return failed ? 1 : 0;
}

} // namespace
} // namespace tonalit::bench

int main(int argc, char **argv) {
    try {
        return tonalit::bench::run_bench(tonalit::bench::parse_options(argc, argv));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "lossy_upload: %s\n", error.what());
        return 1;
    }
}
