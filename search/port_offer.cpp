#include "port_offer.h"

#include "control_texts.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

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

std::string link_tooltip(const PortLink &link, const std::vector<SystemPort> &ports) {
    std::string tooltip = control_texts::link_to(link.target);
    const auto reported =
        std::find_if(ports.begin(), ports.end(), [&](const SystemPort &port) { return port.location == link.target; });
    if (reported != ports.end()) {
        const std::string about = port_tooltip(*reported);
        if (!about.empty())
            tooltip += '\n' + about;
    }
    return tooltip;
}

} // namespace

std::vector<PortLink> port_links(const std::string &folder) {
    namespace fs = std::filesystem;
    std::vector<PortLink> links;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        std::error_code link_error;
        if (!entry->is_symlink(link_error))
            continue;
        // A link left behind by an adapter pulled out leads nowhere and is not offered.
        const fs::path target = fs::canonical(entry->path(), link_error);
        if (!link_error)
            links.push_back({entry->path().string(), target.string()});
    }
    std::sort(links.begin(), links.end(), [](const PortLink &a, const PortLink &b) { return a.path < b.path; });
    return links;
}

std::vector<OfferedPort> offered_ports(const std::vector<std::string> &fixed_items,
                                       const std::vector<SystemPort> &ports, const std::vector<PortLink> &links,
                                       PortPlatform platform) {
    std::set<std::string> opened;
    for (const std::string &item : fixed_items)
        opened.insert(system_port_name(item, platform));
    std::vector<OfferedPort> offered;
    for (const SystemPort &port : ports) {
        const std::string &text = system_port_name(port.name, platform) == port.location ? port.name : port.location;
        if (!opened.insert(port.location).second)
            continue;
        offered.push_back({text, port_tooltip(port)});
    }
    for (const PortLink &link : links) {
        if (opened.insert(link.path).second)
            offered.push_back({link.path, link_tooltip(link, ports)});
    }
    return offered;
}

} // namespace tonalit
