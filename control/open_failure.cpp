#include "open_failure.h"

#include "control_texts.h"
#include "gateway_connect.h"
#include "link.h"
#include "number_text.h"
#include "port_name.h"

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#endif

namespace tonalit {

namespace {

// "COM2 (/dev/ttyS1)" when the name opens another path, else the name alone.
std::string port_shown(const std::string &port, const std::string &system_name) {
    return system_name == port ? port : port + " (" + system_name + ")";
}

// The group that may read and write the device, or empty when there is none to join: the node is
// missing, its group is root's, or the group itself has no read and write right to it.
std::string group_with_access(const std::string &system_name) {
#ifdef _WIN32
    (void)system_name;
    return {};
#else
    struct stat node {};
    if (::stat(system_name.c_str(), &node) != 0 || node.st_gid == 0)
        return {};
    if ((node.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP))
        return {};
    const group *owner = ::getgrgid(node.st_gid);
    return owner != nullptr && owner->gr_name != nullptr ? owner->gr_name : std::string();
#endif
}

std::string no_permission(const std::string &shown, const std::string &system_name) {
    const std::string group = group_with_access(system_name);
    return group.empty() ? control_texts::no_permission(shown) : control_texts::no_permission_join(shown, group);
}

const control_texts::NetworkWords &network_words(NetworkScheme scheme) {
    return scheme == NetworkScheme::rtu_over_tcp ? control_texts::serial_server_words : control_texts::gateway_words;
}

NetworkScheme scheme_of(const std::string &port) {
    return names_rtu_over_tcp(port) ? NetworkScheme::rtu_over_tcp : NetworkScheme::modbus_tcp;
}

std::string gateway_failure_detail(const GatewayAddress &gateway, int error) {
    const control_texts::NetworkWords &words = network_words(gateway.scheme);
    const std::string shown = words.noun + (" " + gateway.text());
    switch (error) {
    case open_error_host_unknown:
        return control_texts::host_unknown(shown, gateway.host);
    case ECONNREFUSED:
        return control_texts::connection_refused(shown, gateway.port, words.no_service);
    case ETIMEDOUT:
        return control_texts::connect_timed_out(shown, gateway_connect_timeout.count());
    case EHOSTUNREACH:
    case ENETUNREACH:
        return control_texts::host_unreachable(shown);
    default:
        return control_texts::network_open_failed(shown, std::strerror(error), error);
    }
}

// The line for a name refused by its text alone.
std::string name_fault_detail(const std::string &port, PortNameFault fault) {
    const control_texts::NetworkWords &words = network_words(scheme_of(port));
    const std::string gateway = control_texts::name_written_wrong(words.name_of, port);
    switch (fault) {
    case PortNameFault::none:
        return {};
    case PortNameFault::empty:
        return control_texts::port_name_empty;
    case PortNameFault::gateway_no_host:
        return gateway + control_texts::no_host(words.forms);
    case PortNameFault::gateway_no_port:
        return gateway + control_texts::no_port(words.forms);
    case PortNameFault::gateway_unclosed:
        return gateway + control_texts::unclosed_bracket;
    case PortNameFault::gateway_bad_host:
        return gateway + control_texts::bad_host;
    case PortNameFault::gateway_bad_port:
        return gateway + control_texts::bad_port;
    }
    return {};
}

std::string system_error_detail(const std::string &port, int system_error) {
    if (const auto gateway = gateway_address(port))
        return gateway_failure_detail(*gateway, system_error);
    const std::string system_name = system_port_name(port);
    const std::string shown = port_shown(port, system_name);
    switch (system_error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return control_texts::port_missing(shown);
    case EBUSY:
        return control_texts::port_busy(shown);
    case EACCES:
    case EPERM:
        return no_permission(shown, system_name);
    case ENOTTY:
        return control_texts::not_a_serial_port(shown);
    default:
        return control_texts::port_open_failed(shown, std::strerror(system_error), system_error);
    }
}

} // namespace

std::string OpenFailure::text(const char *separator) const {
    const std::string first = control_texts::open_failure;
    return detail.empty() ? first : first + separator + detail;
}

OpenFailure open_failure(const std::string &port, int system_error) {
    OpenFailure failure;
    const PortNameFault fault = port_name_fault(port);
    if (fault != PortNameFault::none) {
        failure.detail = name_fault_detail(port, fault);
        failure.name_refused = true;
    } else if (system_error != 0) {
        failure.detail = system_error_detail(port, system_error);
        failure.name_refused = system_error == ENOTTY && !names_network_line(port);
    }
    return failure;
}

OpenFailure setup_failure(const std::string &port, int speed) {
    OpenFailure failure = open_failure(port, 0);
    if (failure.detail.empty() && speed_refused(port, speed))
        failure.detail = control_texts::speed_zero(uart_speeds_text());
    return failure;
}

} // namespace tonalit
