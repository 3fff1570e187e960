#include "open_failure.h"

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
    if (group.empty())
        return "Нет прав на открытие порта " + shown + ".";
    // Membership of a new group takes effect at the next login.
    return "Нет прав на открытие порта " + shown + ": доступ к нему есть у группы " + group +
           ". Добавьте себя в эту группу командой sudo usermod -aG " + group + " $USER и войдите в систему заново.";
}

// The words that differ between a Modbus TCP gateway and a serial server reached over TCP.
struct NetworkWords {
    const char *noun;       // the far end as the line's subject
    const char *name_of;    // "Имя …" of a malformed name
    const char *forms;      // the name's right forms
    const char *no_service; // what is missing on a port that refuses the connection
};

NetworkWords network_words(NetworkScheme scheme) {
    if (scheme == NetworkScheme::rtu_over_tcp)
        return {"Преобразователь", "Имя преобразователя", "rtuovertcp://УЗЕЛ:ПОРТ", "сервера последовательного порта"};
    return {"Шлюз", "Имя шлюза", "tcp://УЗЕЛ или tcp://УЗЕЛ:ПОРТ", "службы Modbus TCP"};
}

NetworkScheme scheme_of(const std::string &port) {
    return names_rtu_over_tcp(port) ? NetworkScheme::rtu_over_tcp : NetworkScheme::modbus_tcp;
}

std::string gateway_failure_detail(const GatewayAddress &gateway, int error) {
    const NetworkWords words = network_words(gateway.scheme);
    const std::string shown = words.noun + (" " + gateway.text());
    switch (error) {
    case open_error_host_unknown:
        return shown + " не найден: имя «" + gateway.host + "» не удаётся преобразовать в сетевой адрес.";
    case ECONNREFUSED:
        return shown + " отказал в соединении: на порту " + std::to_string(gateway.port) + " нет " + words.no_service +
               ".";
    case ETIMEDOUT:
        return shown + " не отвечает: соединение не установлено за " + std::to_string(gateway_connect_timeout.count()) +
               " с.";
    case EHOSTUNREACH:
    case ENETUNREACH:
        return shown + " недоступен: нет пути к нему по сети.";
    default:
        return shown + " не открылся: система сообщает «" + std::strerror(error) + "» (код " + std::to_string(error) +
               ").";
    }
}

// The line for a name refused by its text alone.
std::string name_fault_detail(const std::string &port, PortNameFault fault) {
    const NetworkWords words = network_words(scheme_of(port));
    const std::string gateway = words.name_of + (" «" + port + "» записано неверно: ");
    switch (fault) {
    case PortNameFault::none:
        return {};
    case PortNameFault::empty:
        return "Имя порта не задано: введите COMn, путь к порту (например /dev/ttyUSB0) или tcp://УЗЕЛ:ПОРТ.";
    case PortNameFault::gateway_no_host:
        return gateway + "нет узла; нужно " + words.forms + ".";
    case PortNameFault::gateway_no_port:
        return gateway + "нет порта; нужно " + words.forms + ".";
    case PortNameFault::gateway_unclosed:
        return gateway + "не закрыта скобка «]» адреса IPv6.";
    case PortNameFault::gateway_bad_host:
        return gateway + "узел должен быть именем, адресом IPv4 или адресом IPv6 в скобках [ ].";
    case PortNameFault::gateway_bad_port:
        return gateway + "порт должен быть числом от 1 до 65535.";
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
        return "Порт " + shown + " не существует: устройство не найдено или не подключено.";
    case EBUSY:
        return "Порт " + shown + " занят: его уже открыла другая программа.";
    case EACCES:
    case EPERM:
        return no_permission(shown, system_name);
    case ENOTTY:
        return shown + " не последовательный порт: это обычный файл или устройство другого рода.";
    default:
        return "Порт " + shown + " не открылся: система сообщает «" + std::strerror(system_error) + "» (код " +
               std::to_string(system_error) + ").";
    }
}

} // namespace

std::string OpenFailure::text(const char *separator) const {
    return detail.empty() ? std::string(open_failure_text) : open_failure_text + std::string(separator) + detail;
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
        failure.detail = "Скорость 0 бит/с не годится для линии: выберите одну из скоростей устройства, " +
                         uart_speeds_text() + " бит/с.";
    return failure;
}

} // namespace tonalit
