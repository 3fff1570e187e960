// upload: measures the panel's upload and slot-list refresh against the line's limit, and, with --peer,
// against a plain pymodbus script doing the same upload.
//
// The panel's own upload engine talks through the real libmodbus link to the simulated device over a
// pseudo-terminal; the device holds each answer for the time its bytes would take on a line of the given
// speed (none when unpaced). Every run checks that the slot holds the file byte for byte and that the
// requests on the line are exactly those the model counts; the exit status is non-zero if one does not.
// The adapter table repeats the upload through a simulated USB adapter's latency timer (0, 1, 4, 16 ms) at
// 115200 and 9600 bit/s, against the line's limit plus the adapter's wait.

#include "bench_options.h"
#include "exchange_log.h"
#include "number_text.h"
#include "panel_state.h"
#include "recording_views.h"
#include "registers.h"
#include "sim_device.h"
#include "slot_list.h"
#include "temp_file.h"
#include "upload.h"
#include "wire_model.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <modbus.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tonalit::bench {
namespace {

using Clock = std::chrono::steady_clock;

const char usage[] = R"(Usage: upload [options]
Uploads a generated file with the panel's upload engine to the simulated device, paced at 9600, 38400
and 115200 bit/s and once unpaced, and compares each with the line's limit; then times the refresh of
the eight slots at 115200 bit/s against its limit.

  --size BYTES       the file's size (default 65536)
  --speed BITS       only this line speed (0: unpaced)
  --slot N           the slot to upload into, 0-7 (default 0)
  --busy-polls N     reads of reg_cmd that find each command still busy (default 0)
  --exchange-log     the panel's uploads feed the exchange log, taken by another thread as the window does
  --adapter          only the adapter table: the upload through a USB adapter's latency timer of
                     0, 1, 4 and 16 ms at 115200 and 9600 bit/s (also part of the full run)
  --adapter-size B   the file's size in the adapter table (default 16384)
  --peer             also run the pymodbus script, alternating with the panel, paced and unpaced,
                     and then panel_cost: the window program's idle CPU time and peak memory
  --rounds N         rounds of the comparison with the script (default 3)
  --python PATH      the interpreter for the script (default )" TONALIT_PYTHON R"()
  --help             this text
)";

struct Config {
    int size = 65536;
    std::optional<int> speed;
    int slot = 0;
    int busy_polls = 0;
    bool exchange_log = false;
    bool peer = false;
    bool adapter_only = false;
    int adapter_size = 16384;
    int rounds = 3;
    std::string python = TONALIT_PYTHON;
    std::string peer_script = TONALIT_PEER_SCRIPT;
};

constexpr int default_speeds[] = {9600, 38400, 115200, 0};
constexpr int adapter_speeds[] = {115200, 9600};
constexpr int adapter_latencies_ms[] = {0, 1, 4, 16};
constexpr int refresh_speed = 115200;
constexpr int refresh_rounds = 5;
constexpr int peer_paced_speed = 115200;
// The speed the link opens at when the device is unpaced (a pseudo-terminal ignores it).
constexpr int unpaced_link_speed = 115200;

Config parse_options(int argc, char **argv) {
    Config config;
    BenchOptions options("upload", usage);
    options.number("--size", config.size, 0, 0x7FFFFFFF)
        .value("--speed", [&config](const char *text) { config.speed = number_option("--speed", text, 0, 4000000); })
        .number("--slot", config.slot, 0, slot_count - 1)
        .number("--busy-polls", config.busy_polls, 0, 1000)
        .number("--rounds", config.rounds, 1, 100)
        .text("--python", config.python)
        .flag("--exchange-log", config.exchange_log)
        .flag("--peer", config.peer)
        .flag("--adapter", config.adapter_only)
        .number("--adapter-size", config.adapter_size, 0, 0x7FFFFFFF);
    if (const auto done = options.parse(argc, argv))
        std::exit(*done);
    return config;
}

// The file to upload: reproducible pseudo-random bytes in a temporary file, removed at the end.
class Payload {
public:
    explicit Payload(int size) : bytes_(random_bytes(size, 20240917)), file_(bytes_) {}

    const std::string &path() const { return file_.path(); }
    const std::vector<std::uint8_t> &bytes() const { return bytes_; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(bytes_.size()); }

private:
    std::vector<std::uint8_t> bytes_;
    TempFile file_;
};

// The upload's dialog and bottom bar; only a message matters here, since a run that shows one failed.
using BenchUploadView = support::RecordingViews;

// The slot list; notes when the refresh takes over the line (it stops the status poll first).
struct BenchListView : support::RecordingViews {
    BenchListView() {
        on_event = [this](const std::string &event) {
            if ((event == "poll off" || event == "clear") && !refresh_start)
                refresh_start = Clock::now();
        };
    }
    std::optional<Clock::time_point> refresh_start;
};

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The bytes on the line of the requests the device logged and of their answers.
Traffic traffic_of(const std::vector<sim::Request> &log) {
    Traffic traffic;
    for (const auto &request : log) {
        if (request.function == MODBUS_FC_READ_HOLDING_REGISTERS)
            traffic.add(read_registers(request.values.empty() ? 0 : request.values[0]));
        else if (request.function == MODBUS_FC_WRITE_SINGLE_REGISTER)
            traffic.add(write_single);
        else if (request.function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS)
            traffic.add(write_multiple(static_cast<int>(request.values.size())));
    }
    return traffic;
}

std::string traffic_mismatch(const Traffic &seen, const Traffic &model) {
    if (seen.pairs == model.pairs && seen.bytes == model.bytes)
        return {};
    std::ostringstream text;
    text << "the line carried " << seen.pairs << " requests / " << seen.bytes << " bytes, the model counts "
         << model.pairs << " / " << model.bytes;
    return text.str();
}

sim::Options device_options(const Config &config, int speed, int adapter_latency_ms = 0) {
    sim::Options options;
    options.line_speed = speed;
    options.busy_polls = config.busy_polls;
    options.adapter_latency_ms = adapter_latency_ms;
    return options;
}

struct Run {
    double seconds = 0;         // the upload: from the call to the start of the final refresh
    double refresh_seconds = 0; // the final refresh
    std::vector<std::string> problems;
    std::vector<sim::Request> log; // the upload's requests, without the refresh's

    bool ok() const { return problems.empty(); }
};

void check_slot(const sim::Device &device, const Config &config, const Payload &payload, Run &run) {
    const auto stored = device.slot(config.slot);
    if (!stored)
        run.problems.push_back("the slot is empty after the upload");
    else if (*stored != payload.bytes())
        run.problems.push_back("the slot does not hold the file byte for byte (" + std::to_string(stored->size()) +
                               " bytes stored)");
}

// The exchange log fed by the link, its new lines taken every 200 ms on a thread of its own, as the
// window's timer takes them.
class LogReader {
public:
    explicit LogReader(Link &link) {
        link.set_exchange_observer([this](const tonalit::Exchange &exchange) { log_.record(exchange); });
        reader_ = std::thread([this] {
            while (!done_) {
                log_.take_new();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
    ~LogReader() {
        done_ = true;
        reader_.join();
    }

private:
    ExchangeLog log_;
    std::atomic<bool> done_{false};
    std::thread reader_;
};

// One upload by the panel's engine, with the refresh that ends it.
Run run_panel(const Config &config, int speed, const Payload &payload, int adapter_latency_ms = 0) {
    Run run;
    sim::Device device(device_options(config, speed, adapter_latency_ms));
    PanelState state;
    std::optional<LogReader> log_reader;
    if (config.exchange_log)
        log_reader.emplace(state.link);
    if (state.link.open(device.port(), speed > 0 ? speed : unpaced_link_speed, device.address()) !=
        OpenResult::opened) {
        run.problems.push_back("cannot open " + device.port());
        return run;
    }
    BenchUploadView view;
    BenchListView list;
    const Pump pump = [] {};

    const auto start = Clock::now();
    const UploadResult result = upload(state, payload.path(), config.slot, view, list, pump);
    const auto end = Clock::now();
    const auto refresh_start = list.refresh_start.value_or(end);
    run.seconds = seconds_between(start, refresh_start);
    run.refresh_seconds = seconds_between(refresh_start, end);

    if (result.end != UploadEnd::finished || result.bytes_sent != static_cast<std::int32_t>(payload.size()))
        run.problems.push_back("the upload did not run to its end (" + std::to_string(result.bytes_sent) +
                               " bytes sent)");
    for (const auto &m : view.texts)
        run.problems.push_back("the upload showed \"" + m + "\"");
    for (const auto &m : list.texts)
        run.problems.push_back("the refresh showed \"" + m + "\"");
    if (static_cast<int>(list.rows.size()) != slot_count)
        run.problems.push_back("the refresh left " + std::to_string(list.rows.size()) + " rows");
    check_slot(device, config, payload, run);

    auto log = device.log();
    Traffic model = upload_traffic(payload.size(), config.busy_polls);
    model.add(refresh_traffic(config.busy_polls));
    if (auto mismatch = traffic_mismatch(traffic_of(log), model); !mismatch.empty())
        run.problems.push_back(mismatch);
    const auto upload_requests =
        std::min<std::size_t>(log.size(), upload_traffic(payload.size(), config.busy_polls).pairs);
    log.resize(upload_requests);
    run.log = std::move(log);
    return run;
}

struct ProgramResult {
    bool exited_ok = false; // it ran and exited with 0
    std::string output;     // what it printed, when captured
};

// Runs a program with arguments; captures what it prints, or lets it print to this program's output.
ProgramResult run_program(const std::vector<std::string> &arguments, bool capture) {
    int pipe_fds[2] = {-1, -1};
    if (capture && ::pipe(pipe_fds) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    }
    std::vector<char *> argv;
    for (const auto &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ProgramResult result;
    if (capture) {
        ::close(pipe_fds[1]);
        char buffer[256];
        ssize_t n;
        while (spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            result.output.append(buffer, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
    }
    if (spawned != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

// One upload by the pymodbus script; the time is the script's own, from its first write to the end of
// its commit wait, so the interpreter's start and the port's opening are not counted against it.
Run run_peer(const Config &config, int speed, const Payload &payload) {
    Run run;
    sim::Device device(device_options(config, speed));
    const ProgramResult script =
        run_program({config.python, config.peer_script, "--port", device.port(), "--file", payload.path(), "--slot",
                     std::to_string(config.slot), "--address", std::to_string(device.address()), "--baud",
                     std::to_string(speed > 0 ? speed : unpaced_link_speed)},
                    true);
    if (!script.exited_ok) {
        run.problems.push_back(config.peer_script + " failed");
        return run;
    }
    const std::string &output = script.output;
    std::istringstream fields(output);
    std::string bytes_text, microseconds_text;
    fields >> bytes_text >> microseconds_text;
    try {
        if (parse_int(bytes_text) != static_cast<int>(payload.size()))
            run.problems.push_back("the script sent " + bytes_text + " bytes");
        run.seconds = parse_int(microseconds_text) * 1e-6;
    } catch (const ConversionError &) {
        run.problems.push_back("the script printed \"" + output + "\"");
    }
    check_slot(device, config, payload, run);
    run.log = device.log();
    if (auto mismatch = traffic_mismatch(traffic_of(run.log), upload_traffic(payload.size(), config.busy_polls));
        !mismatch.empty())
        run.problems.push_back(mismatch);
    return run;
}

std::string speed_name(int speed) { return speed > 0 ? std::to_string(speed) : "unpaced"; }

bool report_problems(const std::string &who, const Run &run) {
    for (const auto &p : run.problems)
        std::printf("  FAILED (%s): %s\n", who.c_str(), p.c_str());
    return run.ok();
}

bool speed_table(const Config &config, const Payload &payload) {
    std::printf("Upload of %u bytes into slot %d, %d busy poll(s) per command%s: erase to the end of the commit wait\n",
                payload.size(), config.slot, config.busy_polls, config.exchange_log ? ", exchange log on" : "");
    std::printf("%-9s %9s %10s %10s %12s %9s   %s\n", "speed", "bytes", "seconds", "bytes/s", "limit B/s",
                "measured/limit", "final refresh s");
    bool ok = true;
    std::vector<int> speeds(std::begin(default_speeds), std::end(default_speeds));
    if (config.speed)
        speeds = {*config.speed};
    for (const int speed : speeds) {
        const Run run = run_panel(config, speed, payload);
        const double rate = run.seconds > 0 ? payload.size() / run.seconds : 0;
        if (speed > 0 && payload.size() > 0) {
            const double limit = upload_limit(payload.size(), speed, config.busy_polls);
            std::printf("%-9s %9u %10.3f %10.1f %12.1f %13.2f %%   %.4f\n", speed_name(speed).c_str(), payload.size(),
                        run.seconds, rate, limit, 100.0 * rate / limit, run.refresh_seconds);
        } else {
            std::printf("%-9s %9u %10.3f %10.1f %12s %15s   %.4f\n", speed_name(speed).c_str(), payload.size(),
                        run.seconds, rate, "-", "-", run.refresh_seconds);
        }
        std::fflush(stdout);
        ok = report_problems("panel", run) && ok;
    }
    return ok;
}

// The upload through a USB adapter that holds each answer until its latency timer expires: what the
// driver's low-latency mode (a 1 ms timer) buys against the usual 16 ms.
bool adapter_table(const Config &config, const Payload &payload) {
    std::printf("\nUpload of %u bytes through a USB adapter's latency timer: against the line's limit plus the "
                "adapter's wait, and against the line's limit alone\n",
                payload.size());
    std::printf("%-7s %8s %10s %10s %12s %9s %12s %9s\n", "speed", "latency", "seconds", "bytes/s", "adapter B/s",
                "measured", "line B/s", "measured");
    bool ok = true;
    const std::vector<Exchange> exchanges = upload_exchanges(payload.size(), config.busy_polls);
    for (const int speed : adapter_speeds) {
        const double line = upload_limit(payload.size(), speed, config.busy_polls);
        for (const int latency : adapter_latencies_ms) {
            const Run run = run_panel(config, speed, payload, latency);
            const double rate = run.seconds > 0 ? payload.size() / run.seconds : 0;
            const double model = payload.size() / adapter_seconds(exchanges, speed, latency * 1e-3);
            std::printf("%-7d %5d ms %10.3f %10.1f %12.1f %8.2f%% %12.1f %8.2f%%\n", speed, latency, run.seconds, rate,
                        model, 100.0 * rate / model, line, 100.0 * rate / line);
            std::fflush(stdout);
            ok = report_problems("panel", run) && ok;
        }
    }
    return ok;
}

bool refresh_figures(const Config &config) {
    sim::Device device(device_options(config, refresh_speed));
    for (int s = 0; s < slot_count; s += 2)
        device.set_slot(s, std::vector<std::uint8_t>(static_cast<std::size_t>(1000 * (s + 1)), 0x5A));
    PanelState state;
    if (state.link.open(device.port(), refresh_speed, device.address()) != OpenResult::opened) {
        std::printf("  FAILED: cannot open %s\n", device.port().c_str());
        return false;
    }
    const double model = wire_seconds(refresh_traffic(config.busy_polls), refresh_speed);
    std::vector<double> times;
    bool ok = true;
    for (int round = 0; round < refresh_rounds; ++round) {
        BenchListView list;
        device.clear_log();
        const auto start = Clock::now();
        const RefreshResult result = refresh(state, list, [] {});
        times.push_back(seconds_between(start, Clock::now()));
        if (!result.ran || result.outcome != WaitOutcome::idle || static_cast<int>(list.rows.size()) != slot_count ||
            !list.texts.empty()) {
            std::printf("  FAILED: refresh %d did not read all eight slots\n", round + 1);
            ok = false;
        }
        if (auto mismatch = traffic_mismatch(traffic_of(device.log()), refresh_traffic(config.busy_polls));
            !mismatch.empty()) {
            std::printf("  FAILED: %s\n", mismatch.c_str());
            ok = false;
        }
    }
    const double worst = *std::max_element(times.begin(), times.end());
    double mean = 0;
    for (double t : times)
        mean += t / static_cast<double>(times.size());
    std::printf("\nRefresh of the %d slots at %d bit/s, %d runs: mean %.4f s, worst %.4f s, model %.4f s: "
                "mean/model %.2f %%, worst/model %.2f %%\n",
                slot_count, refresh_speed, refresh_rounds, mean, worst, model, 100.0 * mean / model,
                100.0 * worst / model);
    return ok;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool peer_comparison(const Config &config, const Payload &payload) {
    std::printf("\nThe panel against the pymodbus script (%s), %d alternating rounds, same device, same file\n",
                config.peer_script.c_str(), config.rounds);
    std::printf("%-9s %5s %14s %14s\n", "speed", "round", "panel B/s", "script B/s");
    bool ok = true;
    for (const int speed : {peer_paced_speed, 0}) {
        std::vector<double> ours, theirs;
        for (int round = 1; round <= config.rounds; ++round) {
            const Run panel = run_panel(config, speed, payload);
            const Run peer = run_peer(config, speed, payload);
            ours.push_back(panel.seconds > 0 ? payload.size() / panel.seconds : 0);
            theirs.push_back(peer.seconds > 0 ? payload.size() / peer.seconds : 0);
            std::printf("%-9s %5d %14.1f %14.1f\n", speed_name(speed).c_str(), round, ours.back(), theirs.back());
            std::fflush(stdout);
            ok = report_problems("panel", panel) && ok;
            ok = report_problems("script", peer) && ok;
            if (panel.ok() && peer.ok() && !(panel.log == peer.log)) {
                std::printf("  FAILED: the script's requests differ from the panel's\n");
                ok = false;
            }
        }
        const double ratio = median(theirs) > 0 ? median(ours) / median(theirs) : 0;
        std::printf("%-9s median: panel %.1f B/s, script %.1f B/s, panel / script = %.2f\n", speed_name(speed).c_str(),
                    median(ours), median(theirs), ratio);
    }
    return ok;
}

// The window program's own cost, measured by panel_cost in a process of its own.
bool window_cost() {
    std::printf("\nThe window program's idle CPU time and peak memory (%s)\n", TONALIT_PANEL_COST);
    // Without a display the window runs on Qt's offscreen platform.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (!run_program({TONALIT_PANEL_COST}, false).exited_ok) {
        std::printf("  FAILED: %s\n", TONALIT_PANEL_COST);
        return false;
    }
    return true;
}

} // namespace
} // namespace tonalit::bench

int main(int argc, char **argv) {
    using namespace tonalit::bench;
    const Config config = parse_options(argc, argv);
    // The simulated device paces the line with sleeps; the default timer slack of 50 us would add to each
    // of them. Its thread inherits this setting, the panel's waits do not sleep.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    try {
        const Payload adapter_payload(config.adapter_size);
        if (config.adapter_only)
            return adapter_table(config, adapter_payload) ? 0 : 1;
        const Payload payload(config.size);
        bool ok = speed_table(config, payload);
        ok = refresh_figures(config) && ok;
        ok = adapter_table(config, adapter_payload) && ok;
        if (config.peer) {
            ok = peer_comparison(config, payload) && ok;
            ok = window_cost() && ok;
        }
        return ok ? 0 : 1;
    } catch (const std::exception &e) {
        std::cerr << "upload: " << e.what() << "\n";
        return 1;
    }
}
