// tonalit-sim: the simulated device as a program. Prints the pseudo-terminal's path (or, with --tcp or
// --rtu-tcp, the panel's port name of its TCP server) on the first line, then one line per request it
// receives, until SIGINT or SIGTERM. Windows has no pseudo-terminal: there it serves --rtu-tcp or --tcp.

#include "number_text.h"
#include "registers.h"
#include "rtu_tcp_server.h"
#include "sim_device.h"
#include "tcp_server.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tonalit::sim::Fault;

const char usage[] = R"(Usage: tonalit-sim [options]
A simulated device on a pseudo-terminal. Prints the terminal's path, then one line per request
("<address> <function hex> <register> <values...>"), until interrupted. On Windows, which has no
pseudo-terminal, the device is served over TCP: --rtu-tcp PORT (or --tcp PORT) is needed there, and
--listen and --junk-at, which read the speed a master set on the terminal, are not available.

  --address N          its bus address (default 50); it also answers at 200
  --bus A,B,...        several devices on one line, each at its own address; at 200 they all
                       answer at once and the line garbles their answers. A@MS: the device at A
                       answers after MS ms (e.g. 12,50@80,130@300); an address given twice is two
                       devices at one address, whose answers always collide
  --latency MS         the devices' working time before an answer starts (default 0), before the
                       wire time of --speed and the adapter's latency; A@MS in --bus overrides it
  --listen BITS        the devices hear only frames sent at this line speed
  --junk-at BITS       every request sent at this line speed gets 4 to 12 random bytes back, as
                       from a device set to another speed (the bytes follow --seed)
  --speed BITS         hold each answer for the time the bytes take on a line at this speed
  --adapter-latency MS hold each answer until the next multiple of MS ms after its last byte,
                       as a USB adapter's latency timer does
  --tcp PORT           serve Modbus TCP on 127.0.0.1:PORT (0: a free port) instead of naming the
                       pseudo-terminal; the first line is then tcp://127.0.0.1:PORT (--speed and
                       --adapter-latency hold the answers on the pseudo-terminal only)
  --rtu-tcp PORT       serve RTU frames over TCP on 127.0.0.1:PORT (0: a free port), as a
                       transparent serial server bridged to the pseudo-terminal, one connection at a
                       time; the first line is then rtuovertcp://127.0.0.1:PORT; every profile applies
  --rtu-tcp-split MS   with --rtu-tcp: send each answer in 2 or 3 TCP segments, each 1..MS ms
                       (at least MS/2) after the one before, as a converter that splits frames (1-1000)
  --busy-polls N       reg_cmd reads back the command code N times before 0
  --fault NAME[:N]     misbehave: silent, exception, bad-crc, late, never-idle,
                       silent-after:N, vanish-after:N, short-store, late-report (with
                       --busy-polls: a slot report is in place only when its command is done)
  --slot N=FILE        slot N (0-7) starts with the contents of FILE (repeatable)
  --save-slots DIR     when it ends, write each slot's bytes into DIR/slotN (no file for an
                       empty slot), so that a test can compare what a panel uploaded
  --volume N           the volume register 6 starts at N (default 12)
  --temp N             the temperature register 8 starts at N (default 25)
  --state N            the state code register 9 starts at N (default 0)
  --master N           the network-master flag register 4 starts at N (1 = master; default 0)
  --lose-request PCT   the line loses this percentage of requests (e.g. 0.5)
  --lose-answer PCT    the line loses this percentage of answers (the device still acts)
  --garble-answer PCT  the line changes a byte in this percentage of answers
  --seed N             the seed of those losses (default 1): the same seed loses the same frames
  --line NAME          a line fault on every answer: stray-byte (one byte of turnaround noise after it),
                       trickle (announces 251 bytes, then a byte every 0.45 s), duplicate (sent twice),
                       echo (every byte the master sends comes back at once, as from an adapter
                       whose receiver stays on), noise-before (a 0x00 just before each answer),
                       noise-after (a 0x00 0.5 ms after each answer), collision-junk (answers
                       that collide, as of two devices at one address, come as random bytes),
                       echo-damaged-first (the first echo has a byte changed), repeater (each
                       answer is preceded by the previous answer again), garbled-count (each
                       answer's byte count, or a write's function code, is changed: no frame is made);
                       repeatable (the line's faults apply on the pseudo-terminal; over TCP a lost or
                       garbled answer is not sent)
  --echo-from N        the adapter echoes from the N-th request on (implies --line echo)
  --echo-for N         the echo vanishes after N requests (implies --line echo)
  --late-after-timeout MS  every answer comes MS ms after the master's 0.5 s time-out
  --silent-after N     as --fault silent-after:N
  --never-idle         as --fault never-idle
  -h, --help           this text
  --version            the version
)";

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int number(const std::string &option, const std::string &text, int min, int max) {
    int value = 0;
    try {
        value = tonalit::parse_int(text);
    } catch (const tonalit::ConversionError &) {
        throw UsageError(option + ": \"" + text + "\" is not a number");
    }
    if (value < min || value > max)
        throw UsageError(option + ": " + text + " is outside " + std::to_string(min) + ".." + std::to_string(max));
    return value;
}

std::uint16_t register_value(const std::string &option, const std::string &text) {
    return static_cast<std::uint16_t>(number(option, text, 0, 0xFFFF));
}

void parse_fault(const std::string &text, tonalit::sim::Options &options) {
    const auto colon = text.find(':');
    const std::string name = text.substr(0, colon);
    struct Named {
        const char *name;
        Fault fault;
        bool counted;
    };
    static const Named faults[] = {
        {"silent", Fault::silent, false},
        {"exception", Fault::exception, false},
        {"bad-crc", Fault::bad_crc, false},
        {"late", Fault::late, false},
        {"never-idle", Fault::never_idle, false},
        {"silent-after", Fault::silent_after, true},
        {"vanish-after", Fault::vanish_after, true},
        {"short-store", Fault::short_store, false},
        {"late-report", Fault::late_report, false},
    };
    for (const Named &f : faults) {
        if (name != f.name)
            continue;
        if (f.counted != (colon != std::string::npos))
            throw UsageError("--fault " + name + (f.counted ? " needs a count, as " + name + ":N" : " takes no count"));
        options.fault = f.fault;
        if (f.counted)
            options.fault_count = number("--fault " + name, text.substr(colon + 1), 0, 1000000000);
        return;
    }
    throw UsageError("--fault: unknown fault \"" + name + "\"");
}

// A percentage 0 to 100, taken as a rate 0 to 1.
double percentage(const std::string &option, const std::string &text) {
    std::size_t used = 0;
    double value = -1;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !(value >= 0 && value <= 100))
        throw UsageError(option + ": \"" + text + "\" is not a percentage 0..100");
    return value / 100;
}

void parse_line_fault(const std::string &name, tonalit::sim::LineFaults &line) {
    if (name == "stray-byte")
        line.stray_byte = true;
    else if (name == "trickle")
        line.trickle = true;
    else if (name == "duplicate")
        line.duplicate = true;
    else if (name == "echo")
        line.echo = true;
    else if (name == "noise-before")
        line.noise_before = 1;
    else if (name == "noise-after")
        line.noise_after = 1;
    else if (name == "collision-junk")
        line.junk_collisions = true;
    else if (name == "echo-damaged-first")
        line.echo = line.echo_damaged_first = true;
    else if (name == "repeater")
        line.repeat_previous = true;
    else if (name == "garbled-count")
        line.garble_count = true;
    else
        throw UsageError("--line: unknown line fault \"" + name + "\"");
}

std::pair<int, std::vector<std::uint8_t>> parse_slot(const std::string &text) {
    const auto equals = text.find('=');
    if (equals == std::string::npos || equals + 1 == text.size())
        throw UsageError("--slot: expected N=FILE, got \"" + text + "\"");
    const int slot = number("--slot", text.substr(0, equals), 0, tonalit::slot_count - 1);
    const std::string path = text.substr(equals + 1);
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw UsageError("--slot: cannot open \"" + path + "\"");
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        throw UsageError("--slot: cannot read \"" + path + "\"");
    return {slot, std::move(bytes)};
}

constexpr int latency_max_ms = 60000;
// The panel's time-out for a whole answer, which --late-after-timeout counts from.
constexpr int master_timeout_ms = 500;

// "A,B@MS,...": the addresses in Options::bus, and each one's latency (-1: the device-wide one).
void parse_bus(const std::string &text, tonalit::sim::Options &options) {
    options.bus.clear();
    options.bus_latency_ms.clear();
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto at = item.find('@');
        const int address = number("--bus", item.substr(0, at), 1, tonalit::slave_address_max);
        if (address == tonalit::service_address)
            throw UsageError("--bus: 200 is the service address every device answers at");
        options.bus.push_back(address);
        options.bus_latency_ms.push_back(
            at == std::string::npos ? -1 : number("--bus " + item, item.substr(at + 1), 0, latency_max_ms));
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
}

#ifdef _WIN32
// Set from the console's Ctrl+C (or Ctrl+Break, or a stop signal); main waits for it.
std::atomic<bool> stop_asked{false};
void on_stop(int) { stop_asked = true; }
#endif
// Each slot that holds a file, into folder/slotN.
void write_slots(const tonalit::sim::Device &device, const std::string &folder) {
    for (int slot = 0; slot < tonalit::slot_count; ++slot) {
        const auto bytes = device.slot(slot);
        if (!bytes)
            continue;
        const std::string path = folder + "/slot" + std::to_string(slot);
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char *>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        if (!file.flush())
            throw std::runtime_error("cannot write " + path);
    }
}

} // namespace

int main(int argc, char **argv) {
    tonalit::sim::Options options = tonalit::sim::device_start_options();
    std::vector<std::pair<int, std::vector<std::uint8_t>>> slots;
    std::optional<std::string> save_slots;
    std::optional<int> tcp_port;
    std::optional<int> rtu_tcp_port;
    tonalit::sim::RtuTcpOptions rtu_tcp;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help" || arg == "-h") {
                std::fputs(usage, stdout);
                return 0;
            }
            if (arg == "--never-idle") {
                options.fault = Fault::never_idle;
                continue;
            }
            if (arg == "--version") {
                std::printf("tonalit-sim %s\n", TONALIT_VERSION);
                return 0;
            }
            static const std::string with_value[] = {
                "--address",       "--speed", "--busy-polls", "--fault",        "--slot",
                "--volume",        "--temp",  "--state",      "--master",       "--adapter-latency",
                "--tcp",           "--bus",   "--listen",     "--lose-request", "--lose-answer",
                "--garble-answer", "--seed",  "--line",       "--latency",      "--junk-at",
                "--echo-from",     "--echo-for", "--late-after-timeout", "--silent-after", "--save-slots"};
            static const std::string rtu_tcp_with_value[] = {"--rtu-tcp", "--rtu-tcp-split"};
            if (std::find(std::begin(with_value), std::end(with_value), arg) == std::end(with_value) &&
                std::find(std::begin(rtu_tcp_with_value), std::end(rtu_tcp_with_value), arg) ==
                    std::end(rtu_tcp_with_value))
                throw UsageError("unknown option \"" + arg + "\"");
            if (i + 1 >= argc)
                throw UsageError(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--address")
                options.address = number(arg, value, 1, tonalit::slave_address_max);
            else if (arg == "--speed")
                options.line_speed = number(arg, value, 0, 10000000);
            else if (arg == "--adapter-latency")
                options.adapter_latency_ms = number(arg, value, 0, 1000);
            else if (arg == "--tcp")
                tcp_port = number(arg, value, 0, 65535);
            else if (arg == "--rtu-tcp")
                rtu_tcp_port = number(arg, value, 0, 65535);
            else if (arg == "--rtu-tcp-split")
                rtu_tcp.split_ms = number(arg, value, 1, 1000);
            else if (arg == "--busy-polls")
                options.busy_polls = number(arg, value, 0, 1000000000);
            else if (arg == "--listen")
                options.listen_speed = number(arg, value, 0, 10000000);
            else if (arg == "--junk-at")
                options.junk_speed = number(arg, value, 1, 10000000);
            else if (arg == "--bus")
                parse_bus(value, options);
            else if (arg == "--latency")
                options.latency_ms = number(arg, value, 0, latency_max_ms);
            else if (arg == "--volume")
                options.volume = register_value(arg, value);
            else if (arg == "--temp")
                options.temperature = register_value(arg, value);
            else if (arg == "--state")
                options.state = register_value(arg, value);
            else if (arg == "--master")
                options.master = register_value(arg, value);
            else if (arg == "--fault")
                parse_fault(value, options);
            else if (arg == "--lose-request")
                options.line.lose_request = percentage(arg, value);
            else if (arg == "--lose-answer")
                options.line.lose_answer = percentage(arg, value);
            else if (arg == "--garble-answer")
                options.line.garble_answer = percentage(arg, value);
            else if (arg == "--seed")
                options.line.seed = static_cast<std::uint32_t>(number(arg, value, 0, 2147483647));
            else if (arg == "--line")
                parse_line_fault(value, options.line);
            else if (arg == "--echo-from" || arg == "--echo-for") {
                options.line.echo = true;
                (arg == "--echo-from" ? options.line.echo_from : options.line.echo_for) =
                    number(arg, value, 1, 1000000000);
            } else if (arg == "--late-after-timeout") {
                options.fault = Fault::late;
                options.late_ms = master_timeout_ms + number(arg, value, 1, latency_max_ms);
            } else if (arg == "--silent-after")
                parse_fault("silent-after:" + value, options);
            else if (arg == "--save-slots")
                save_slots = value;
            else
                slots.push_back(parse_slot(value));
        }
        if (rtu_tcp_port && tcp_port)
            throw UsageError("--tcp and --rtu-tcp: the device serves one of them");
        if (rtu_tcp.split_ms > 0 && !rtu_tcp_port)
            throw UsageError("--rtu-tcp-split needs --rtu-tcp PORT");
        rtu_tcp.seed = options.line.seed;
#ifdef _WIN32
        if (!rtu_tcp_port && !tcp_port)
            throw UsageError("there is no pseudo-terminal on Windows: "
                             "serve the device with --rtu-tcp PORT or --tcp PORT");
        if (options.listen_speed != 0 || options.junk_speed != 0)
            throw UsageError("--listen and --junk-at read the terminal's speed, which a TCP line does not carry");
#endif
    } catch (const UsageError &error) {
        std::fprintf(stderr, "tonalit-sim: %s\nTry 'tonalit-sim --help'.\n", error.what());
        return 2;
    }

#ifdef _WIN32
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
    std::signal(SIGBREAK, on_stop);
#else
    // Block the stop signals before the device's thread starts, so that only sigwait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
#endif

    options.on_request = [](const tonalit::sim::Request &request) {
        std::printf("%s\n", request.text().c_str());
        std::fflush(stdout);
    };
    try {
        tonalit::sim::Device device(std::move(options));
        for (auto &[slot, bytes] : slots)
            device.set_slot(slot, std::move(bytes));
        std::unique_ptr<tonalit::sim::TcpServer> server;
        std::unique_ptr<tonalit::sim::RtuTcpServer> rtu_server;
        std::string first_line = device.port();
        if (tcp_port) {
            server = std::make_unique<tonalit::sim::TcpServer>(device, *tcp_port);
            first_line = server->port_name();
        } else if (rtu_tcp_port) {
            rtu_tcp.port = *rtu_tcp_port;
            rtu_server = std::make_unique<tonalit::sim::RtuTcpServer>(device, rtu_tcp);
            first_line = rtu_server->port_name();
        }
        std::printf("%s\n", first_line.c_str());
        std::fflush(stdout);
#ifdef _WIN32
        while (!stop_asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
#else
        int signal = 0;
        sigwait(&stop_signals, &signal);
#endif
        if (save_slots)
            write_slots(device, *save_slots);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "tonalit-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
