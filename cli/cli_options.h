#pragma once
// The command line of tonalit-cli: the line, the devices, and one command with its arguments.

#include "cli_texts.h"
#include "port_driver.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonalit::cli {

// Bad usage: the message is shown with the usage text, and nothing is sent.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class CommandKind { status, list, upload, play, stop, delete_slot, release, set, reset, scan, export_metrics };

struct Command {
    CommandKind kind = CommandKind::status;
    std::string name; // as typed: "status", "upload", ...
    int slot = -1;    // upload, play, delete
    std::string file; // upload
    // set: what is not given stays as the device reported it, or as the line runs (the speed).
    std::optional<std::string> new_address;
    std::optional<int> new_speed_index;
    std::optional<bool> master;
    bool full_pass = false; // scan: ask every address as well, at the line's speed
    // export: where the HTTP side listens, the seconds from one round's start to the next, and the rounds
    // from one read of a device's slots to the next (0: never read).
    std::string listen = "127.0.0.1:9602";
    int every_s = 10;
    int slots_every = 6;
};

// export's bounds: --every in seconds, --slots-every in rounds.
inline constexpr int export_every_min_s = 1, export_every_max_s = 86400, export_slots_every_max = 100000;

struct Options {
    std::string port = "COM2";
    std::string speed_text = "115200";
    std::vector<int> addresses{50};
    bool speed_given = false;
    bool address_given = false;
    bool json = false;
    bool stats = false;   // the line's statistics after each device's result
    std::string log_file; // every exchange written to this file as it is made
    Rs485Settings rs485; // --rs485 [--rs485-delays BEFORE,AFTER]
    bool help = false;
    bool version = false;
    Command command;
};

// Throws UsageError naming what is wrong. An option's value follows it as the next argument or after '='
// (--port=COM3); -h is --help. --help and --version need no command. A speed must be one of uart_speeds.
Options parse_options(const std::vector<std::string> &arguments);

// "1,5,10-20": addresses 0..247 in the order given; an empty item, a range that runs backwards, an address
// outside 0..247 or one listed twice throws UsageError.
std::vector<int> parse_address_list(const std::string &text);

// The help, with the lines on ports of the platform (or of the one given).
std::string usage_text(const texts::UsagePortLines &port_lines = texts::usage_port_lines);

} // namespace tonalit::cli
