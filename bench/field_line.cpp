// field_line: the panel's operations on the lines of the field, against the simulated device paced at the line's
// speed. For each profile (a clean line, an adapter's echo, a 0x00 just before every answer, a 0x00 0.5 ms after
// every answer, a device that answers 150 ms late) it runs the status poll once a second, a refresh of the slot
// list, and an upload, and compares the upload's rate with the line's limit (plus the latency on every answer).
// Exits non-zero when a poll read failed or took longer than its second, a refresh listed other rows, an upload
// did not land byte for byte, or a rate fell below its floor (99 % clean, 97 % otherwise).
// Below the table it times the pseudo-terminal's own hand-off, which every exchange pays twice over the
// simulated line (the request to the device, the answer back) and a real wire does not.

#include "bench_options.h"
#include "connection.h"
#include "panel_state.h"
#include "recording_views.h"
#include "registers.h"
#include "sim_device.h"
#include "slot_list.h"
#include "status_poll.h"
#include "temp_file.h"
#include "upload.h"
#include "wire_model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace tonalit::bench {
namespace {

using Clock = std::chrono::steady_clock;

const char usage[] = R"(Usage: field_line [options]
Runs the status poll, a refresh and an upload on each line profile (clean at 9600 and 115200 bit/s; echo,
a 0x00 before, a 0x00 after, a 150 ms latency at 115200 bit/s) and prints one table.

  --size BYTES     the upload's size (default 24000)
  --polls N        status polls, one a second, per profile (default 10: 30 reads)
  --rounds N       uploads per profile; the table shows the median (default 1)
  --only NAME      only this profile (clean_9600, clean_115200, echo, zero_before, zero_after, latency_150)
  --help           this text
)";

constexpr int upload_slot = 5;
constexpr double clean_floor = 0.99;
constexpr double fault_floor = 0.97;

struct Profile {
    const char *name;
    int speed;
    int latency_ms;
    std::function<void(sim::Options &)> set;
};

const std::vector<Profile> &profiles() {
    static const std::vector<Profile> rows = {
        {"clean_9600", 9600, 0, [](sim::Options &) {}},
        {"clean_115200", 115200, 0, [](sim::Options &) {}},
        {"echo", 115200, 0, [](sim::Options &o) { o.line.echo = true; }},
        {"zero_before", 115200, 0, [](sim::Options &o) { o.line.noise_before = 1; }},
        {"zero_after", 115200, 0, [](sim::Options &o) { o.line.noise_after = 1; }},
        {"latency_150", 115200, 150, [](sim::Options &o) { o.latency_ms = 150; }},
    };
    return rows;
}

std::size_t slot_size(int slot) { return slot == upload_slot ? 0 : 500 + 37 * static_cast<std::size_t>(slot); }

// The views, noting when the refresh after the upload begins (its first clear of the list).
struct Views : support::RecordingViews {
    Views() {
        on_event = [this](const std::string &event) {
            if (event == "clear" && !refresh_start)
                refresh_start = Clock::now();
        };
    }
    std::optional<Clock::time_point> refresh_start;
};

struct Result {
    int reads = 0, failed_reads = 0;
    double worst_poll = 0;
    bool refresh_ok = false;
    std::vector<double> rates;
    double model_rate = 0;
    std::vector<std::string> problems;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::vector<std::string> rows_of(const sim::Device &device) {
    std::vector<std::string> rows;
    for (int slot = 0; slot < slot_count; ++slot) {
        const auto bytes = device.slot(slot);
        rows.push_back(std::to_string(slot) + " " + (bytes ? std::to_string(bytes->size()) : "Пусто"));
    }
    return rows;
}

Result run_profile(const Profile &profile, int size, int polls, int rounds) {
    Result result;
    const auto payload = random_bytes(size, 20240917);
    const TempFile file(payload);
    for (int round = 0; round < rounds; ++round) {
        sim::Options options;
        options.line_speed = profile.speed;
        options.volume = 12;
        options.temperature = 25;
        options.state = 3;
        profile.set(options);
        sim::Device device(options);
        for (int slot = 0; slot < slot_count; ++slot)
            if (slot_size(slot) > 0)
                device.set_slot(slot, random_bytes(static_cast<int>(slot_size(slot)), static_cast<std::uint32_t>(slot)));
        PanelState state;
        const ConnectOutcome connected =
            connect(state, {device.port(), std::to_string(profile.speed), std::to_string(device.address())});
        if (connected.result != ConnectResult::connected || !connected.answered) {
            result.problems.push_back("the connect got no answer");
            return result;
        }
        if (round == 0) {
            // The window's Timer1: a poll every second, each of whose three reads must come back in time.
            const auto start = Clock::now();
            for (int i = 0; i < polls; ++i) {
                std::this_thread::sleep_until(start + std::chrono::seconds(i));
                const auto poll_start = Clock::now();
                const std::uint64_t failed_before = state.link.failed_requests();
                const StatusValues values = read_status(state.link);
                result.worst_poll = std::max(result.worst_poll, seconds(Clock::now() - poll_start));
                result.reads += 3;
                result.failed_reads += static_cast<int>(state.link.failed_requests() - failed_before);
                if (values.volume != 12 || values.temperature != 25 || values.state != 3)
                    result.problems.push_back("poll " + std::to_string(i) + " showed other values");
            }
            if (result.worst_poll >= 1.0)
                result.problems.push_back("a poll took longer than its second");
            Views list;
            refresh(state, list, {});
            result.refresh_ok = list.rows == rows_of(device) && list.texts.empty();
            if (!result.refresh_ok)
                result.problems.push_back("the refresh listed other rows");
        }
        Views views;
        const auto start = Clock::now();
        const UploadResult uploaded = upload(state, file.path(), upload_slot, views, views, {});
        const double elapsed = seconds(views.refresh_start.value_or(Clock::now()) - start);
        if (uploaded.end != UploadEnd::finished || uploaded.verification != Verification::matched ||
            device.slot(upload_slot) != payload || !views.texts.empty())
            result.problems.push_back("the upload did not land byte for byte");
        result.rates.push_back(size / elapsed);
        if (state.link.failed_requests() != 0)
            result.problems.push_back(std::to_string(state.link.failed_requests()) + " requests failed");
    }
    const Traffic traffic = upload_traffic(static_cast<std::uint32_t>(size), 0);
    result.model_rate = size / (wire_seconds(traffic, profile.speed) + traffic.pairs * profile.latency_ms / 1000.0);
    return result;
}

// The time from a write on a pseudo-terminal's master to the read on its slave by a thread waiting in poll,
// for 8 bytes every 2 ms: the median and the mean in microseconds.
struct HandOff {
    double median_us = 0, mean_us = 0;
};

HandOff pty_hand_off(int samples) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return {};
    termios tios{};
    tcgetattr(slave, &tios);
    cfmakeraw(&tios);
    tcsetattr(slave, TCSANOW, &tios);
    std::vector<double> us;
    std::atomic<Clock::rep> written{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
        prctl(PR_SET_TIMERSLACK, 1UL);
        while (!done) {
            pollfd pfd{slave, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                continue;
            std::uint8_t bytes[64];
            if (::read(slave, bytes, sizeof bytes) > 0)
                us.push_back(static_cast<double>(Clock::now().time_since_epoch().count() - written) / 1000.0);
        }
    });
    prctl(PR_SET_TIMERSLACK, 1UL);
    const std::uint8_t frame[8] = {};
    for (int i = 0; i < samples; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        written = Clock::now().time_since_epoch().count();
        [[maybe_unused]] ssize_t n = ::write(master, frame, sizeof frame);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done = true;
    reader.join();
    ::close(slave);
    ::close(master);
    if (us.empty())
        return {};
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double u : us)
        sum += u;
    return {us[us.size() / 2], sum / static_cast<double>(us.size())};
}

int run(int argc, char **argv) {
    int size = 24000, polls = 10, rounds = 1;
    std::string only;
    BenchOptions options("field_line", usage);
    options.number("--size", size, 1, 0x7FFFFFFF)
        .number("--polls", polls, 1, 3600)
        .number("--rounds", rounds, 1, 100)
        .text("--only", only);
    if (const auto done = options.parse(argc, argv))
        return *done;
    std::printf("| line | status poll: reads, failed, slowest | refresh | upload %d B | line's limit | of the limit |\n",
                size);
    std::printf("|---|---|---|---|---|---|\n");
    bool ok = true;
    for (const Profile &profile : profiles()) {
        if (!only.empty() && only != profile.name)
            continue;
        Result r = run_profile(profile, size, polls, rounds);
        std::sort(r.rates.begin(), r.rates.end());
        const double rate = r.rates.empty() ? 0 : r.rates[r.rates.size() / 2];
        const double ratio = r.model_rate > 0 ? rate / r.model_rate : 0;
        const double floor = profile.latency_ms == 0 && std::string(profile.name).rfind("clean", 0) == 0
                                 ? clean_floor
                                 : fault_floor;
        if (ratio < floor)
            r.problems.push_back("the upload ran below " + std::to_string(static_cast<int>(floor * 100)) + " %");
        std::printf("| %s at %d bit/s | %d, %d, %.0f ms | %s | %.1f B/s | %.1f B/s%s | %.2f %% |\n", profile.name,
                    profile.speed, r.reads, r.failed_reads, r.worst_poll * 1000, r.refresh_ok ? "8 rows, sizes right" : "wrong",
                    rate, r.model_rate, profile.latency_ms ? " (+150 ms an answer)" : "", ratio * 100);
        std::fflush(stdout);
        for (const auto &problem : r.problems)
            std::fprintf(stderr, "field_line: %s: %s\n", profile.name, problem.c_str());
        ok = ok && r.problems.empty();
    }
    const HandOff hand_off = pty_hand_off(1000);
    const Traffic traffic = upload_traffic(static_cast<std::uint32_t>(size), 0);
    const auto share = [&](double us) {
        return 100 * 2 * us * 1e-6 * static_cast<double>(traffic.pairs) / wire_seconds(traffic, 115200);
    };
    std::printf("\nThe pseudo-terminal's hand-off from a write to the read of a waiting thread: median %.1f µs, mean "
                "%.1f µs. The upload's %lld exchanges pay it twice each: %.2f %% (median) to %.2f %% (mean) of its "
                "line time at 115200 bit/s.\n",
                hand_off.median_us, hand_off.mean_us, static_cast<long long>(traffic.pairs), share(hand_off.median_us),
                share(hand_off.mean_us));
    return ok ? 0 : 1;
}

} // namespace
} // namespace tonalit::bench

int main(int argc, char **argv) { return tonalit::bench::run(argc, argv); }
