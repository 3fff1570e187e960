#include "open_failure.h"

#include "link.h"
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

std::string gateway_failure_detail(const GatewayAddress &gateway, int error) {
    const std::string shown = "Шлюз " + gateway.text();
    switch (error) {
    case open_error_host_unknown:
        return shown + " не найден: имя «" + gateway.host + "» не удаётся преобразовать в сетевой адрес.";
    case ECONNREFUSED:
        return shown + " отказал в соединении: на порту " + std::to_string(gateway.port) + " нет службы Modbus TCP.";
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

} // namespace

std::string open_failure_detail(const std::string &port, int system_error) {
    if (system_error == 0)
        return {};
    if (const auto gateway = gateway_address(port))
        return gateway_failure_detail(*gateway, system_error);
    const std::string system_name = system_port_name(port);
    const std::string shown = port_shown(port, system_name);
    switch (system_error) {
    case 0:
        return {};
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "Порт " + shown + " не существует: устройство не найдено или не подключено.";
    case EBUSY:
        return "Порт " + shown + " занят: его уже открыла другая программа.";
    case EACCES:
    case EPERM:
        return no_permission(shown, system_name);
    default:
        return "Порт " + shown + " не открылся: система сообщает «" + std::strerror(system_error) + "» (код " +
               std::to_string(system_error) + ").";
    }
}

std::string port_name_refusal_detail(const std::string &port) {
    if (!names_gateway(port) || gateway_address(port))
        return {};
    return "Имя шлюза «" + port + "» записано неверно: нужно tcp://УЗЕЛ или tcp://УЗЕЛ:ПОРТ, порт от 1 до 65535.";
}

} // namespace tonalit
