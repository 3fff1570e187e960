#include "port_name.h"

#include "registers.h"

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

} // namespace

bool port_name_acceptable(const std::string &typed) {
    return !typed.empty() && typed.size() <= static_cast<std::size_t>(port_name_max_length);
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
