// exporter_fleet: tonalit-cli export over a bus of 30 simulated devices paced at 115200 bit/s, for many rounds.
// It scrapes /metrics as the rounds end and reports the round's time against its line time (the status reads of
// every device and the slot lists of the round), the exporter's CPU time per round, and its resident size after
// the first minute of rounds (6 rounds: a minute of the 10 s schedule) and at the end.

#include "bench_options.h"
#include "device_process.h"
#include "wire_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace tonalit::bench {
namespace {

const char usage[] = R"(Usage: exporter_fleet [options]
Runs tonalit-cli export over tonalit-sim --bus of N devices paced at the line's speed and reports each round's
time against its line time, the CPU time per round and the resident size.

  --devices N      devices on the bus (default 30)
  --speed BITS     the line's speed (default 115200)
  --every S        the exporter's interval in seconds (default 2: a round of the 10 s schedule every 2 s; the
                   round's line time with the slot lists of 5 devices is 1.37 s)
  --rounds N       rounds to run (default 360: an hour of the 10 s schedule)
  --slots-every N  the exporter's --slots-every (default 6)
  --help           this text
)";

struct Config {
    int devices = 30;
    int speed = 115200;
    int every = 2;
    int rounds = 360;
    int slots_every = 6;
};

// One GET on 127.0.0.1; the body, empty when nothing came.
std::string get_metrics(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string all;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) {
        const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t body = all.find("\r\n\r\n");
    return body == std::string::npos ? std::string() : all.substr(body + 4);
}

// The value of a series named with its labels, or of the first series of a name; -1 when there is none.
double value_of(const std::string &text, const std::string &series) {
    const bool labelled = series.find('{') != std::string::npos;
    const std::size_t at = text.find("\n" + series + (labelled ? " " : "{"));
    if (at == std::string::npos)
        return -1;
    const std::size_t space = text.find("} ", at);
    return std::stod(text.substr(space + 2));
}

// The process's CPU time (user and system) in seconds, and its resident size in KiB.
double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

int run(const Config &config) {
    std::string bus;
    for (int a = 1; a <= config.devices; ++a)
        bus += (a == 1 ? "" : ",") + std::to_string(a);
    DeviceProcess device(TONALIT_SIM_PROGRAM, {"--bus", bus, "--speed", std::to_string(config.speed)});

    char log_path[] = "/tmp/exporter_fleet-XXXXXX";
    const int log_fd = ::mkstemp(log_path);
    const std::string program = TONALIT_CLI_PROGRAM;
    const std::vector<std::string> arguments{program,
                                             "--port",
                                             device.port(),
                                             "--speed",
                                             std::to_string(config.speed),
                                             "--address",
                                             "1-" + std::to_string(config.devices),
                                             "export",
                                             "--listen",
                                             "127.0.0.1:0",
                                             "--every",
                                             std::to_string(config.every),
                                             "--slots-every",
                                             std::to_string(config.slots_every)};
    std::vector<char *> argv;
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log_fd, STDERR_FILENO);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "exporter_fleet: cannot start %s\n", program.c_str());
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int port = 0;
    const std::string url = "http://127.0.0.1:";
    for (int i = 0; i < 100 && port == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(log_path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        const std::size_t at = s.find(url);
        if (at != std::string::npos && s.find("/metrics", at) != std::string::npos)
            port = std::atoi(s.c_str() + at + url.size());
    }
    if (port == 0) {
        std::fprintf(stderr, "exporter_fleet: the exporter named no address\n");
        ::kill(pid, SIGKILL);
        return 1;
    }

    // The line time of a round: four one-register reads per device, and the slot lists of the devices whose
    // turn it is (the exporter spreads them evenly over its rounds).
    Traffic round_traffic;
    round_traffic.add(read_registers(1), 4 * config.devices);
    const double lists_per_round = config.slots_every > 0 ? double(config.devices) / config.slots_every : 0;
    const double model =
        wire_seconds(round_traffic, config.speed) + lists_per_round * wire_seconds(refresh_traffic(0), config.speed);

    const int first_minute = std::max(1, 60 / 10); // rounds of the 10 s schedule in a minute
    std::vector<double> durations;
    double last_rounds = 0, down = 0, overruns = 0;
    double cpu_at_minute = 0, cpu_at_end = 0;
    long rss_at_minute = 0, rss_at_end = 0;
    std::string text;
    // Scraped twice an interval, as a scraper would rather than as fast as it can: a scrape costs the exporter
    // a wake-up beside the rounds.
    while (last_rounds < config.rounds + 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500 * config.every));
        text = get_metrics(port);
        const double rounds = value_of(text, "tonalit_exporter_rounds_total");
        if (rounds <= last_rounds)
            continue;
        last_rounds = rounds;
        if (rounds >= 2) // the first round's open and first reads are not a round of the run
            durations.push_back(value_of(text, "tonalit_exporter_last_round_duration_seconds"));
        if (static_cast<int>(rounds) == first_minute + 1) {
            cpu_at_minute = cpu_seconds(pid);
            rss_at_minute = rss_kib(pid);
        }
    }
    cpu_at_end = cpu_seconds(pid);
    rss_at_end = rss_kib(pid);
    overruns = value_of(text, "tonalit_exporter_rounds_overrun_total");
    for (int a = 1; a <= config.devices; ++a)
        down += value_of(text, "tonalit_up{port=\"" + device.port() + "\",address=\"" + std::to_string(a) + "\"}") != 1;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(log_fd);
    ::unlink(log_path);

    const double rounds_measured = last_rounds - (first_minute + 1);
    std::printf("devices %d at %d bit/s, --every %d, --slots-every %d, %zu rounds measured\n", config.devices,
                config.speed, config.every, config.slots_every, durations.size());
    std::printf("round's line time (model)      %.4f s\n", model);
    std::printf("round's time: median / worst   %.4f / %.4f s  (%.3f / %.3f x the model)\n", median(durations),
                *std::max_element(durations.begin(), durations.end()), median(durations) / model,
                *std::max_element(durations.begin(), durations.end()) / model);
    std::printf("CPU per round                  %.2f ms\n", 1000 * (cpu_at_end - cpu_at_minute) / rounds_measured);
    std::printf("resident size after round %d   %ld KiB\n", first_minute + 1, rss_at_minute);
    std::printf("resident size at the end       %ld KiB  (%+.2f %%)\n", rss_at_end,
                100.0 * (rss_at_end - rss_at_minute) / rss_at_minute);
    std::printf("overruns %.0f, devices down at the end %.0f, exit %d\n", overruns, down,
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return median(durations) / model <= 1.1 && down == 0 && overruns == 0 ? 0 : 1;
}

} // namespace
} // namespace tonalit::bench

int main(int argc, char **argv) {
    using namespace tonalit::bench;
    Config config;
    BenchOptions options("exporter_fleet", usage);
    options.number("--devices", config.devices, 1, 247)
        .number("--speed", config.speed, 1200, 1000000)
        .number("--every", config.every, 1, 3600)
        .number("--rounds", config.rounds, 8, 1000000)
        .number("--slots-every", config.slots_every, 0, 1000);
    if (const auto done = options.parse(argc, argv))
        return *done;
    return run(config);
}
