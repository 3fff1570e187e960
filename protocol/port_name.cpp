#include "port_name.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace tonalit {

namespace {

// The number n of a name "COMn" with n >= 1 and no leading zero, or 0 for any other name.
int com_number(const std::string &typed) {
    if (typed.size() < 4 || typed.size() > 7 || typed.compare(0, 3, "COM") != 0 || typed[3] == '0')
        return 0;
    int n = 0;
    for (std::size_t i = 3; i < typed.size(); ++i) {
        if (typed[i] < '0' || typed[i] > '9')
            return 0;
        n = n * 10 + (typed[i] - '0');
    }
    return n;
}

// The network schemes and how each reads its port.
struct SchemeRule {
    NetworkScheme scheme;
    const char *prefix;
    int default_port; // 0: the name must give the port
};
constexpr SchemeRule scheme_rules[] = {
    {NetworkScheme::modbus_tcp, "tcp://", gateway_default_port},
    {NetworkScheme::rtu_over_tcp, "rtuovertcp://", 0},
};

const SchemeRule &rule_of(NetworkScheme scheme) {
    for (const SchemeRule &rule : scheme_rules)
        if (rule.scheme == scheme)
            return rule;
    return scheme_rules[0];
}

std::size_t prefix_length(const SchemeRule &rule) { return std::char_traits<char>::length(rule.prefix); }

// The rule whose prefix the name starts with, in any case.
const SchemeRule *scheme_rule(const std::string &typed) {
    for (const SchemeRule &rule : scheme_rules) {
        const std::size_t length = prefix_length(rule);
        if (typed.size() < length)
            continue;
        std::size_t i = 0;
        while (i < length && std::tolower(static_cast<unsigned char>(typed[i])) == rule.prefix[i])
            ++i;
        if (i == length)
            return &rule;
    }
    return nullptr;
}

constexpr std::size_t host_max_length = 253; // the longest DNS name

bool host_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

bool ipv6_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

// A decimal port 1..65535 without sign or leading zero.
std::optional<int> port_number(const std::string &text) {
    if (text.empty() || text.size() > 5 || text[0] == '0')
        return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n <= 65535 ? std::optional<int>(n) : std::nullopt;
}

} // namespace

std::string GatewayAddress::text() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    return rule_of(scheme).prefix + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool names_gateway(const std::string &typed) {
    const SchemeRule *rule = scheme_rule(typed);
    return rule != nullptr && rule->scheme == NetworkScheme::modbus_tcp;
}

bool names_rtu_over_tcp(const std::string &typed) {
    const SchemeRule *rule = scheme_rule(typed);
    return rule != nullptr && rule->scheme == NetworkScheme::rtu_over_tcp;
}

bool names_network_line(const std::string &typed) { return scheme_rule(typed) != nullptr; }

namespace {

// The one reading of a network port's name, of either scheme: its fault, and with none the address in
// `address`.
PortNameFault parse_gateway(const std::string &typed, const SchemeRule &rule, GatewayAddress &address) {
    address.scheme = rule.scheme;
    const std::string rest = typed.substr(prefix_length(rule));
    std::string port_text;
    bool port_given = false;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            return PortNameFault::gateway_unclosed;
        address.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return PortNameFault::gateway_bad_host;
            port_text = after.substr(1);
            port_given = true;
        }
        if (address.host.empty())
            return PortNameFault::gateway_no_host;
        if (address.host.find(':') == std::string::npos ||
            !std::all_of(address.host.begin(), address.host.end(), ipv6_char))
            return PortNameFault::gateway_bad_host;
    } else {
        const auto colon = rest.find(':');
        address.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port_text = rest.substr(colon + 1);
            port_given = true;
        }
        // A second colon: an IPv6 address written without its brackets.
        if (port_text.find(':') != std::string::npos)
            return PortNameFault::gateway_bad_host;
        if (address.host.empty())
            return PortNameFault::gateway_no_host;
        if (!std::all_of(address.host.begin(), address.host.end(), host_name_char))
            return PortNameFault::gateway_bad_host;
    }
    if (address.host.size() > host_max_length)
        return PortNameFault::gateway_bad_host;
    address.port = rule.default_port;
    if (!port_given && rule.default_port == 0)
        return PortNameFault::gateway_no_port;
    if (port_given) {
        const auto port = port_number(port_text);
        if (!port)
            return PortNameFault::gateway_bad_port;
        address.port = *port;
    }
    return PortNameFault::none;
}

} // namespace

std::optional<GatewayAddress> gateway_address(const std::string &typed) {
    GatewayAddress address;
    const SchemeRule *rule = scheme_rule(typed);
    if (rule == nullptr || parse_gateway(typed, *rule, address) != PortNameFault::none)
        return std::nullopt;
    return address;
}

PortNameFault port_name_fault(const std::string &typed) {
    if (typed.empty())
        return PortNameFault::empty;
    GatewayAddress unused;
    const SchemeRule *rule = scheme_rule(typed);
    return rule != nullptr ? parse_gateway(typed, *rule, unused) : PortNameFault::none;
}

std::string system_port_name(const std::string &typed, PortPlatform platform) {
    const int n = com_number(typed);
    if (n == 0)
        return typed;
    if (platform == PortPlatform::windows)
        return "\\\\.\\" + typed;
    return "/dev/ttyS" + std::to_string(n - 1);
}

} // namespace tonalit
