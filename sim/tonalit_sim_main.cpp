// tonalit-sim: the simulated device as a program. Prints the pseudo-terminal's path on the first line,
// then one line per request it receives, until SIGINT or SIGTERM.

#include "number_text.h"
#include "registers.h"
#include "sim_device.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using tonalit::sim::Fault;

const char usage[] = R"(Usage: tonalit-sim [options]
A simulated device on a pseudo-terminal. Prints the terminal's path, then one line per request
("<address> <function hex> <register> <values...>"), until interrupted.

  --address N          its bus address (default 50); it also answers at 200
  --bus A,B,...        several devices on one line, each at its own address; at 200 they all
                       answer at once and the line garbles their answers
  --listen BITS        the devices hear only frames sent at this line speed
  --speed BITS         hold each answer for the time the bytes take on a line at this speed
  --busy-polls N       reg_cmd reads back the command code N times before 0
  --fault NAME[:N]     misbehave: silent, exception, bad-crc, late, never-idle,
                       silent-after:N, vanish-after:N, short-store
  --slot N=FILE        slot N (0-7) starts with the contents of FILE (repeatable)
  --help               this text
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

std::vector<int> parse_bus(const std::string &text) {
    std::vector<int> addresses;
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const int address =
            number("--bus", text.substr(start, comma == std::string::npos ? std::string::npos : comma - start), 1,
                   tonalit::slave_address_max);
        if (address == tonalit::service_address)
            throw UsageError("--bus: 200 is the service address every device answers at");
        for (int other : addresses)
            if (other == address)
                throw UsageError("--bus: address " + std::to_string(address) + " is given twice");
        addresses.push_back(address);
        if (comma == std::string::npos)
            return addresses;
        start = comma + 1;
    }
}

} // namespace

int main(int argc, char **argv) {
    tonalit::sim::Options options;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> slots;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg == "--help") {
                std::fputs(usage, stdout);
                return 0;
            }
            if (arg != "--address" && arg != "--speed" && arg != "--busy-polls" && arg != "--fault" &&
                arg != "--slot" && arg != "--bus")
                throw UsageError("unknown option \"" + arg + "\"");
            if (i + 1 >= argc)
                throw UsageError(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--address")
                options.address = number(arg, value, 1, tonalit::slave_address_max);
            else if (arg == "--speed")
                options.line_speed = number(arg, value, 0, 10000000);
            else if (arg == "--busy-polls")
                options.busy_polls = number(arg, value, 0, 1000000000);
            else if (arg == "--listen")
                options.listen_speed = number(arg, value, 0, 10000000);
            else if (arg == "--bus")
                options.bus = parse_bus(value);
            else if (arg == "--fault")
                parse_fault(value, options);
            else
                slots.push_back(parse_slot(value));
        }
    } catch (const UsageError &error) {
        std::fprintf(stderr, "tonalit-sim: %s\nTry 'tonalit-sim --help'.\n", error.what());
        return 2;
    }

    // Block the stop signals before the device's thread starts, so that only sigwait below takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    options.on_request = [](const tonalit::sim::Request &request) {
        std::printf("%s\n", request.text().c_str());
        std::fflush(stdout);
    };
    try {
        tonalit::sim::Device device(std::move(options));
        for (auto &[slot, bytes] : slots)
            device.set_slot(slot, std::move(bytes));
        std::printf("%s\n", device.port().c_str());
        std::fflush(stdout);
        int signal = 0;
        sigwait(&stop_signals, &signal);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "tonalit-sim: %s\n", error.what());
        return 1;
    }
    return 0;
}
