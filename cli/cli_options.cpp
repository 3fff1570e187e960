#include "cli_options.h"

#include "cli_texts.h"
#include "export_command.h"
#include "link.h"
#include "number_text.h"
#include "registers.h"

#include <algorithm>
#include <set>

namespace tonalit::cli {

std::string usage_text(const texts::UsagePortLines &port_lines) { return texts::usage(port_lines); }

namespace {

int number(const std::string &what, const std::string &text) {
    try {
        return parse_int(text);
    } catch (const ConversionError &) {
        throw UsageError(texts::not_a_number(what, text));
    }
}

std::string outside(const std::string &what, const std::string &text, int low, int high) {
    return texts::outside(what, text, low, high);
}

int address_number(const std::string &text) {
    const int address = number("--address", text);
    if (!valid_slave_address(address))
        throw UsageError(outside("--address", text, slave_address_min, slave_address_max));
    return address;
}

int slot_number(const std::string &text) {
    const int slot = number(texts::slot_word, text);
    if (slot < 0 || slot >= slot_count)
        throw UsageError(outside(texts::slot_word, text, 0, slot_count - 1));
    return slot;
}

// The line-speed index the device stores for a speed in bit/s; a speed the device does not have is refused
// with the list of those it has.
int speed_index(const std::string &what, const std::string &text) {
    const int speed = number(what, text);
    const auto found = std::find(uart_speeds.begin(), uart_speeds.end(), speed);
    if (found == uart_speeds.end())
        throw UsageError(texts::speed_not_had(what, uart_speeds_text(), text));
    return static_cast<int>(found - uart_speeds.begin());
}

// The arguments with "--name=value" written out as "--name" "value" and "-h" as "--help", so that one loop
// reads both spellings. glued marks a value that came after '=': only an option with a value takes one.
struct SpelledArguments {
    std::vector<std::string> words;
    std::vector<bool> glued;
};

SpelledArguments spelled_out(const std::vector<std::string> &given) {
    SpelledArguments spelled;
    const auto add = [&spelled](std::string word, bool glued) {
        spelled.words.push_back(std::move(word));
        spelled.glued.push_back(glued);
    };
    bool options_end = false;
    for (const std::string &arg : given) {
        const std::size_t equals = arg.find('=');
        if (options_end || arg.compare(0, 2, "--") != 0 || equals == std::string::npos || equals == 2) {
            options_end = options_end || arg == "--";
            add(!options_end && arg == "-h" ? "--help" : arg, false);
            continue;
        }
        add(arg.substr(0, equals), false);
        add(arg.substr(equals + 1), true);
    }
    return spelled;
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
    {"scan", CommandKind::scan, 0},       {"export", CommandKind::export_metrics, 0},
};

Command make_command(const std::vector<std::string> &words) {
    const auto shape = std::find_if(std::begin(commands), std::end(commands),
                                    [&](const CommandShape &c) { return words.front() == c.name; });
    if (shape == std::end(commands))
        throw UsageError(texts::unknown_command(words.front()));
    const int given = static_cast<int>(words.size()) - 1;
    if (given != shape->positional)
        throw UsageError(texts::argument_count(words.front(), shape->positional, given));
    Command command;
    command.kind = shape->kind;
    command.name = shape->name;
    if (shape->kind == CommandKind::upload || shape->kind == CommandKind::play ||
        shape->kind == CommandKind::delete_slot)
        command.slot = slot_number(words[1]);
    if (shape->kind == CommandKind::upload) {
        command.file = words[2];
        if (command.file.empty())
            throw UsageError(texts::upload_file_empty);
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
            throw UsageError(texts::address_empty_item(text));
        // A dash after the first character separates a range; a leading one is a sign.
        const std::size_t dash = item.find('-', 1);
        const int first = address_number(item.substr(0, dash));
        const int last = dash == std::string::npos ? first : address_number(item.substr(dash + 1));
        if (last < first)
            throw UsageError(texts::address_backwards(item));
        for (int address = first; address <= last; ++address) {
            if (!seen.insert(address).second)
                throw UsageError(texts::address_twice(address));
            addresses.push_back(address);
        }
        if (comma == std::string::npos)
            return addresses;
        start = comma + 1;
    }
}

Options parse_options(const std::vector<std::string> &given) {
    const SpelledArguments spelled = spelled_out(given);
    const std::vector<std::string> &arguments = spelled.words;
    Options options;
    std::vector<std::string> words; // the command and its positional arguments
    std::optional<std::string> new_address, new_speed, master, rs485_delays, listen, every, slots_every;
    bool full = false;
    bool options_end = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string &arg = arguments[i];
        if (spelled.glued[i]) // a value after '=' that no option took
            throw UsageError(texts::value_not_needed(arguments[i - 1], arg));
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
        if (arg == "--stats") {
            options.stats = true;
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
        static const char *const valued[] = {"--port",      "--speed",  "--address", "--new-address",
                                             "--new-speed", "--master", "--log",     "--rs485-delays",
                                             "--listen",    "--every",  "--slots-every"};
        if (std::find(std::begin(valued), std::end(valued), arg) == std::end(valued))
            throw UsageError(texts::unknown_option(arg));
        if (i + 1 >= arguments.size())
            throw UsageError(texts::needs_value(arg));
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
        else if (arg == "--listen")
            listen = value;
        else if (arg == "--every")
            every = value;
        else if (arg == "--slots-every")
            slots_every = value;
        else if (arg == "--log") {
            if (value.empty())
                throw UsageError(texts::log_file_empty);
            options.log_file = value;
        }
        else
            master = value;
    }
    if (options.help || options.version)
        return options;
    if (rs485_delays) {
        if (!options.rs485.enabled)
            throw UsageError(texts::rs485_delays_alone);
        const auto comma = rs485_delays->find(',');
        if (comma == std::string::npos)
            throw UsageError(texts::rs485_delays_form(*rs485_delays));
        const auto delay = [](const std::string &text) {
            const int ms = number("--rs485-delays", text);
            if (ms < 0 || ms > rs485_delay_max_ms)
                throw UsageError(texts::rs485_delay_outside(text, rs485_delay_max_ms));
            return ms;
        };
        options.rs485.delay_before_ms = delay(rs485_delays->substr(0, comma));
        options.rs485.delay_after_ms = delay(rs485_delays->substr(comma + 1));
    }

    const int line_speed_index = speed_index("--speed", options.speed_text);
    if (words.empty())
        throw UsageError(texts::no_command);
    options.command = make_command(words);
    Command &command = options.command;

    const bool several = options.addresses.size() > 1;
    if (command.kind != CommandKind::set && (new_address || new_speed || master))
        throw UsageError(texts::set_options_only);
    if (command.kind == CommandKind::set) {
        if (new_address) {
            if (several)
                throw UsageError(texts::new_address_one_device);
            const int address = number("--new-address", *new_address);
            if (!valid_slave_address(address))
                throw UsageError(outside("--new-address", *new_address, slave_address_min, slave_address_max));
            command.new_address = *new_address;
        }
        // Without --new-speed the device is told the speed the line runs at, as the settings page shows it.
        command.new_speed_index = new_speed ? speed_index("--new-speed", *new_speed) : line_speed_index;
        if (master) {
            if (*master != "0" && *master != "1")
                throw UsageError(texts::master_form(*master));
            command.master = *master == "1";
        }
    }
    if (full && command.kind != CommandKind::scan)
        throw UsageError(texts::full_scan_only);
    if (command.kind == CommandKind::scan) {
        if (options.address_given)
            throw UsageError(texts::scan_no_address);
        command.full_pass = full;
    }
    if (command.kind != CommandKind::export_metrics && (listen || every || slots_every))
        throw UsageError(texts::export_options_only);
    if (command.kind == CommandKind::export_metrics) {
        if (options.json || options.stats || !options.log_file.empty())
            throw UsageError(texts::export_no_output_options);
        if (listen) {
            if (const std::string why = listen_address_refusal(*listen); !why.empty())
                throw UsageError(texts::listen_refused(why));
            command.listen = *listen;
        }
        if (every) {
            command.every_s = number("--every", *every);
            if (command.every_s < export_every_min_s || command.every_s > export_every_max_s)
                throw UsageError(outside("--every", *every, export_every_min_s, export_every_max_s));
        }
        if (slots_every) {
            command.slots_every = number("--slots-every", *slots_every);
            if (command.slots_every < 0 || command.slots_every > export_slots_every_max)
                throw UsageError(outside("--slots-every", *slots_every, 0, export_slots_every_max));
        }
    }
    // Every device of the line answers at the service address, so a reset reaches whichever listens there.
    if (command.kind == CommandKind::reset && several)
        throw UsageError(texts::reset_one_device);
    return options;
}

} // namespace tonalit::cli
