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

// A stable name of a serial port: a symbolic link that the system keeps for an adapter whatever the order
// of plugging, and the node it leads to.
struct PortLink {
    std::string path;   // "/dev/serial/by-id/usb-..._A50285BI-if00-port0"
    std::string target; // "/dev/ttyUSB0", the link followed to its end
};

constexpr const char *port_link_folder = "/dev/serial/by-id";

// The links in the folder that lead to a node, in the order of their names; none when the folder is
// missing (no adapter plugged in) or cannot be read.
std::vector<PortLink> port_links(const std::string &folder = port_link_folder);

// An item of the port list: the name to type, and the tooltip that tells what the port is.
struct OfferedPort {
    std::string text, tooltip;
    bool operator==(const OfferedPort &other) const { return text == other.text && tooltip == other.tooltip; }
};

// The ports to offer after fixed_items: the system's, in its order, then the stable names. A system port
// is offered under its short name when that name opens it, else under its location, and left out when a
// fixed item or an earlier port already opens it. A stable name is offered under its path, its tooltip
// naming the node it leads to and what the system reports of that node.
std::vector<OfferedPort> offered_ports(const std::vector<std::string> &fixed_items,
                                       const std::vector<SystemPort> &ports, const std::vector<PortLink> &links = {},
                                       PortPlatform platform = host_port_platform);

} // namespace tonalit
