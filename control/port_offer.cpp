#include "port_offer.h"

#include "control_texts.h"

#include <set>

namespace tonalit {

namespace {

// The description, then the maker on a line of its own; empty when the system reports neither.
std::string port_tooltip(const SystemPort &port) {
    std::string tooltip = port.description;
    if (!port.manufacturer.empty()) {
        if (!tooltip.empty())
            tooltip += '\n';
        tooltip += control_texts::maker_prefix + port.manufacturer;
    }
    return tooltip;
}

} // namespace

std::vector<OfferedPort> offered_ports(const std::vector<std::string> &fixed_items,
                                       const std::vector<SystemPort> &ports, PortPlatform platform) {
    std::set<std::string> opened;
    for (const std::string &item : fixed_items)
        opened.insert(system_port_name(item, platform));
    std::vector<OfferedPort> offered;
    for (const SystemPort &port : ports) {
        const std::string &text = system_port_name(port.name, platform) == port.location ? port.name : port.location;
        if (!port_name_acceptable(text) || !opened.insert(port.location).second)
            continue;
        offered.push_back({text, port_tooltip(port)});
    }
    return offered;
}

} // namespace tonalit
