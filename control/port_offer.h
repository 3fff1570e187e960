#pragma once
// Which of the ports the system reports the port list offers after its fixed "COM1".."COM9" items.

#include "port_name.h"

#include <string>
#include <vector>

namespace tonalit {

// A serial port as the system reports it.
struct SystemPort {
    std::string name;     // "ttyUSB0", "COM12"
    std::string location; // the path that opens it: "/dev/ttyUSB0", "\\.\COM12"
    std::string description, manufacturer;
};

// An item of the port list: the name to type, and the tooltip that tells what the port is.
struct OfferedPort {
    std::string text, tooltip;
    bool operator==(const OfferedPort &other) const { return text == other.text && tooltip == other.tooltip; }
};

// The ports to offer after fixed_items, in the system's order. Each is offered under its short name when
// that name opens it, else under its location. A port that a fixed item or an earlier port already opens,
// or whose name is longer than a port name may be, is left out.
std::vector<OfferedPort> offered_ports(const std::vector<std::string> &fixed_items,
                                       const std::vector<SystemPort> &ports,
                                       PortPlatform platform = host_port_platform);

} // namespace tonalit
