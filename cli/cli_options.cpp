#include "cli_options.h"

#include "link.h"
#include "number_text.h"
#include "registers.h"

#include <algorithm>
#include <set>

namespace tonalit::cli {

const char *const usage_text =
    R"(Usage: tonalit-cli [--port NAME] [--speed BITS] [--address LIST] [--json] COMMAND [ARGS]
Runs one command of the panel on each device of the list in turn, on one line, and prints one line of
result per device (and a summary when there are several).

  --port NAME      the port, as in the panel: COMn, a path such as /dev/ttyUSB0 (default COM2)
  --speed BITS     the line speed in bit/s (default 115200)
  --address LIST   bus addresses 0-247, as 50 or 1,5,10-20 (default 50)
  --json           one JSON object per device on standard output instead of text
  --rs485          the port's RS-485 mode (RTS on send), for an on-board UART with a transceiver; a port
                   without it (most USB adapters) is used all the same, and that is said once
  --rs485-delays BEFORE,AFTER
                   RTS goes up BEFORE ms before each frame and down AFTER ms after it (0-1000; default 0,0)
  --help           this text
  --version        the program's version

Commands:
  status                  volume, temperature, state code and master flag
  list                    the eight slots and their sizes
  upload SLOT FILE        send FILE into SLOT (0-7) and check the slot's size after
  play SLOT               play the file of SLOT
  stop                    stop playback
  delete SLOT             delete the file of SLOT, then list the slots
  release                 hand control back to the device
  set [--new-address N] [--new-speed BITS] [--master 0|1]
                          write and save the device's network settings; what is not given is written
                          as the device reported it (the speed: as the line runs)
  reset                   reset the network settings through the service address 200
  scan [--full]           search the line for devices: the service address at each speed (only
                          --speed when given), every address 1-247 but 200 at a speed where several
                          answered there, and with --full every address at --speed; lists devices,
                          conflicts (answers always garbled) and addresses whose register 0 names another

Exit status: 0 every device did it; 1 a device did not answer or an upload did not land;
2 bad usage; 3 the port or the file could not be opened.
)";

namespace {

int number(const std::string &what, const std::string &text) {
    try {
        return parse_int(text);
    } catch (const ConversionError &) {
        throw UsageError(what + ": \"" + text + "\" is not a number");
    }
}

int address_number(const std::string &text) {
    const int address = number("--address", text);
    if (!valid_slave_address(address))
        throw UsageError("--address: " + text + " is outside " + std::to_string(slave_address_min) + "-" +
                         std::to_string(slave_address_max));
    return address;
}

int slot_number(const std::string &text) {
    const int slot = number("SLOT", text);
    if (slot < 0 || slot >= slot_count)
        throw UsageError("SLOT: " + text + " is outside 0-" + std::to_string(slot_count - 1));
    return slot;
}

// The line-speed index the device stores for a speed in bit/s.
int speed_index(const std::string &what, const std::string &text) {
    const int speed = number(what, text);
    const auto found = std::find(uart_speeds.begin(), uart_speeds.end(), speed);
    if (found == uart_speeds.end()) {
        std::string offered;
        for (const int s : uart_speeds)
            offered += (offered.empty() ? "" : ", ") + std::to_string(s);
        throw UsageError(what + ": the device takes one of " + offered + ", not " + text);
    }
    return static_cast<int>(found - uart_speeds.begin());
}

struct CommandShape {
    const char *name;
    CommandKind kind;
    int positional; // the count of arguments after the name
};

constexpr CommandShape commands[] = {
    {"status", CommandKind::status, 0},   {"list", CommandKind::list, 0}, {"upload", CommandKind::upload, 2},
    {"play", CommandKind::play, 1},       {"stop", CommandKind::stop, 0}, {"delete", CommandKind::delete_slot, 1},
    {"release", CommandKind::release, 0}, {"set", CommandKind::set, 0},   {"reset", CommandKind::reset, 0},
    {"scan", CommandKind::scan, 0},
};

Command make_command(const std::vector<std::string> &words) {
    const auto shape = std::find_if(std::begin(commands), std::end(commands),
                                    [&](const CommandShape &c) { return words.front() == c.name; });
    if (shape == std::end(commands))
        throw UsageError("unknown command \"" + words.front() + "\"");
    const int given = static_cast<int>(words.size()) - 1;
    if (given != shape->positional)
        throw UsageError(words.front() + " takes " + std::to_string(shape->positional) + " argument" +
                         (shape->positional == 1 ? "" : "s") + ", not " + std::to_string(given));
    Command command;
    command.kind = shape->kind;
    command.name = shape->name;
    if (shape->kind == CommandKind::upload || shape->kind == CommandKind::play ||
        shape->kind == CommandKind::delete_slot)
        command.slot = slot_number(words[1]);
    if (shape->kind == CommandKind::upload) {
        command.file = words[2];
        if (command.file.empty())
            throw UsageError("upload: the FILE is empty");
    }
    return command;
}

} // namespace

std::vector<int> parse_address_list(const std::string &text) {
    std::vector<int> addresses;
    std::set<int> seen;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item.empty())
            throw UsageError("--address: an empty item in \"" + text + "\"");
        // A dash after the first character separates a range; a leading one is a sign.
        const std::size_t dash = item.find('-', 1);
        const int first = address_number(item.substr(0, dash));
        const int last = dash == std::string::npos ? first : address_number(item.substr(dash + 1));
        if (last < first)
            throw UsageError("--address: the range " + item + " runs backwards");
        for (int address = first; address <= last; ++address) {
            if (!seen.insert(address).second)
                throw UsageError("--address: " + std::to_string(address) + " is listed twice");
            addresses.push_back(address);
        }
        if (comma == std::string::npos)
            return addresses;
        start = comma + 1;
    }
}

Options parse_options(const std::vector<std::string> &arguments) {
    Options options;
    std::vector<std::string> words; // the command and its positional arguments
    std::optional<std::string> new_address, new_speed, master, rs485_delays;
    bool full = false;
    bool options_end = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &arg = arguments[i];
        if (options_end || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_end = true;
            continue;
        }
        if (arg == "--help") {
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        if (arg == "--json") {
            options.json = true;
            continue;
        }
        if (arg == "--full") {
            full = true;
            continue;
        }
        if (arg == "--rs485") {
            options.rs485.enabled = true;
            continue;
        }
        static const char *const valued[] = {"--port",      "--speed",  "--address",     "--new-address",
                                             "--new-speed", "--master", "--rs485-delays"};
        if (std::find(std::begin(valued), std::end(valued), arg) == std::end(valued))
            throw UsageError("unknown option \"" + arg + "\"");
        if (i + 1 >= arguments.size())
            throw UsageError(arg + " needs a value");
        const std::string &value = arguments[++i];
        if (arg == "--port")
            options.port = value;
        else if (arg == "--speed") {
            options.speed_text = value;
            options.speed_given = true;
        } else if (arg == "--address") {
            options.addresses = parse_address_list(value);
            options.address_given = true;
        } else if (arg == "--new-address")
            new_address = value;
        else if (arg == "--rs485-delays")
            rs485_delays = value;
        else if (arg == "--new-speed")
            new_speed = value;
        else
            master = value;
    }
    if (options.help || options.version)
        return options;
    if (rs485_delays) {
        if (!options.rs485.enabled)
            throw UsageError("--rs485-delays belongs to --rs485");
        const auto comma = rs485_delays->find(',');
        if (comma == std::string::npos)
            throw UsageError("--rs485-delays: expected BEFORE,AFTER in ms, got \"" + *rs485_delays + "\"");
        const auto delay = [](const std::string &text) {
            const int ms = number("--rs485-delays", text);
            if (ms < 0 || ms > rs485_delay_max_ms)
                throw UsageError("--rs485-delays: " + text + " is not 0.." + std::to_string(rs485_delay_max_ms) + " ms");
            return ms;
        };
        options.rs485.delay_before_ms = delay(rs485_delays->substr(0, comma));
        options.rs485.delay_after_ms = delay(rs485_delays->substr(comma + 1));
    }

    if (number("--speed", options.speed_text) <= 0)
        throw UsageError("--speed: " + options.speed_text + " is not a line speed");
    if (words.empty())
        throw UsageError("no command given");
    options.command = make_command(words);
    Command &command = options.command;

    const bool several = options.addresses.size() > 1;
    if (command.kind != CommandKind::set && (new_address || new_speed || master))
        throw UsageError("--new-address, --new-speed and --master belong to the command set");
    if (command.kind == CommandKind::set) {
        if (new_address) {
            if (several)
                throw UsageError("set --new-address: give one device in --address, not several");
            const int address = number("--new-address", *new_address);
            if (!valid_slave_address(address))
                throw UsageError("--new-address: " + *new_address + " is outside " + std::to_string(slave_address_min) +
                                 "-" + std::to_string(slave_address_max));
            command.new_address = *new_address;
        }
        // Without --new-speed the device is told the speed the line runs at, as the settings page shows it.
        command.new_speed_index = new_speed ? speed_index("--new-speed", *new_speed)
                                            : speed_index("--speed (give --new-speed)", options.speed_text);
        if (master) {
            if (*master != "0" && *master != "1")
                throw UsageError("--master: 0 or 1, not \"" + *master + "\"");
            command.master = *master == "1";
        }
    }
    if (full && command.kind != CommandKind::scan)
        throw UsageError("--full belongs to the command scan");
    if (command.kind == CommandKind::scan) {
        if (options.address_given)
            throw UsageError("scan finds the addresses itself: no --address");
        command.full_pass = full;
    }
    // Every device of the line answers at the service address, so a reset reaches whichever listens there.
    if (command.kind == CommandKind::reset && several)
        throw UsageError("reset goes to the service address 200, which every device answers: give one device");
    return options;
}

} // namespace tonalit::cli
