// cli_timing: tonalit-cli timed as whole processes, from its start to its exit, against tonalit-sim processes
// that hold each answer for the time its bytes take on the line. It compares
//   - an upload with the line's limit for everything the command sends (the connect's master-flag read, the
//     upload, the final refresh), at each speed;
//   - a status command with its line time: what is left is the program's own start, set-up and end;
//   - one file into three devices of one line, with three single uploads (needs tonalit-sim --bus).
// Every run must end with exit code 0; the program exits non-zero otherwise.

#include "bench_options.h"
#include "device_process.h"
#include "number_text.h"
#include "process_helpers.h"
#include "temp_file.h"
#include "wire_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace tonalit::bench {
namespace {

using Clock = std::chrono::steady_clock;

const char usage[] = R"(Usage: cli_timing [options]
Times tonalit-cli as whole processes against tonalit-sim paced at each speed: an upload against the line's
limit, a status command against its line time, and one file into three devices of a line against three
single uploads (when tonalit-sim has --bus).

  --size BYTES     the uploaded file's size (default 24000)
  --speed BITS     only this speed (default 9600 and 115200)
  --rounds N       runs of each measurement; the median is shown (default 3)
  --status-runs N  runs of the status command (default 20)
  --help           this text
)";

struct Config {
    int size = 24000;
    std::vector<int> speeds{9600, 115200};
    int rounds = 3;
    int status_runs = 20;
};

// The program's output is thrown away; its exit code is checked.
double run_seconds(const std::vector<std::string> &arguments) {
    const auto start = Clock::now();
    const int status = tonalit::support::run_quiet(TONALIT_CLI_PROGRAM, arguments);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string shown;
        for (const std::string &argument : arguments)
            shown += " " + argument;
        throw std::runtime_error("tonalit-cli" + shown + " did not end with 0");
    }
    return seconds;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double timed(int rounds, const std::vector<std::string> &arguments) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i)
        times.push_back(run_seconds(arguments));
    return median(times);
}

// The connect that starts every command on a device: one read of the master flag.
Traffic connect_traffic() {
    Traffic t;
    t.add(read_registers(1));
    return t;
}

Traffic cli_upload_traffic(int size) {
    Traffic t = connect_traffic();
    t.add(upload_traffic(static_cast<std::uint32_t>(size), 0));
    t.add(refresh_traffic(0));
    return t;
}

bool sim_has_bus() {
    const std::string command = std::string(TONALIT_SIM_PROGRAM) + " --help";
    FILE *help = ::popen(command.c_str(), "r");
    if (help == nullptr)
        return false;
    std::string text;
    char buffer[1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, help)) > 0)
        text.append(buffer, n);
    ::pclose(help);
    return text.find("--bus ") != std::string::npos; // not --busy-polls
}

void measure(const Config &config, const std::string &file, int speed) {
    const std::string speed_text = std::to_string(speed);
    DeviceProcess device(TONALIT_SIM_PROGRAM, {"--speed", speed_text});
    const std::vector<std::string> line{"--port", device.port(), "--speed", speed_text};

    std::vector<std::string> upload = line;
    upload.insert(upload.end(), {"upload", "0", file});
    const double upload_s = timed(config.rounds, upload);
    const double upload_wire = wire_seconds(cli_upload_traffic(config.size), speed);
    std::printf("upload %d B at %6d bit/s: %8.3f s, %7.1f B/s; line's limit %8.3f s, %7.1f B/s; %6.2f %%\n",
                config.size, speed, upload_s, config.size / upload_s, upload_wire, config.size / upload_wire,
                100.0 * upload_wire / upload_s);

    std::vector<std::string> status = line;
    status.push_back("status");
    Traffic status_traffic = connect_traffic();
    status_traffic.add(read_registers(1), 3);
    const double status_wire = wire_seconds(status_traffic, speed);
    std::vector<double> overheads;
    for (int i = 0; i < config.status_runs; ++i)
        overheads.push_back(run_seconds(status) - status_wire);
    std::printf("status at %6d bit/s: line time %.1f ms; beyond it median %.1f ms, worst %.1f ms (%d runs)\n", speed,
                status_wire * 1e3, median(overheads) * 1e3, *std::max_element(overheads.begin(), overheads.end()) * 1e3,
                config.status_runs);
    device.take_requests();
}

void measure_bus(const Config &config, const std::string &file, int speed) {
    const std::string speed_text = std::to_string(speed);
    DeviceProcess bus(TONALIT_SIM_PROGRAM, {"--speed", speed_text, "--bus", "50,51,52"});
    const std::vector<std::string> line{"--port", bus.port(), "--speed", speed_text};
    std::vector<double> singles, lists;
    for (int round = 0; round < config.rounds; ++round) {
        double three = 0;
        for (const char *address : {"50", "51", "52"}) {
            std::vector<std::string> single = line;
            single.insert(single.end(), {"--address", address, "upload", "0", file});
            three += run_seconds(single);
        }
        singles.push_back(three);
        std::vector<std::string> list = line;
        list.insert(list.end(), {"--address", "50-52", "upload", "0", file});
        lists.push_back(run_seconds(list));
    }
    const double single_s = median(singles), list_s = median(lists);
    std::printf("three devices at %6d bit/s: one list %.3f s, three single uploads %.3f s; %+.2f %%\n", speed, list_s,
                single_s, 100.0 * (list_s - single_s) / single_s);
}

} // namespace
} // namespace tonalit::bench

int main(int argc, char **argv) {
    using namespace tonalit::bench;
    Config config;
    BenchOptions options("cli_timing", usage);
    options.number("--size", config.size, 1, 0x7FFFFFFF)
        .value("--speed", [&](const char *text) { config.speeds = {number_option("--speed", text, 1, 0x7FFFFFFF)}; })
        .number("--rounds", config.rounds, 1, 0x7FFFFFFF)
        .number("--status-runs", config.status_runs, 1, 0x7FFFFFFF);
    if (const auto done = options.parse(argc, argv))
        return *done;

    // Each figure shows as soon as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const TempFile payload(random_bytes(config.size, 14));
    const std::string &file = payload.path();
    int status = 0;
    try {
        for (const int speed : config.speeds)
            measure(config, file, speed);
        if (sim_has_bus()) {
            for (const int speed : config.speeds)
                measure_bus(config, file, speed);
        } else {
            std::printf("three devices on one line: not measured, tonalit-sim has no --bus\n");
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cli_timing: %s\n", error.what());
        status = 1;
    }
    std::remove(file.c_str());
    return status;
}
