// The window program on Linux (see platform_setup.h).
#include "platform_setup.h"

#include <QDir>
#include <QSerialPortInfo>

#include <cstdio>
#include <cstdlib>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// Qt keeps its runtime files in XDG_RUNTIME_DIR, which a desktop session sets. Without one (root at a
// console, ssh, cron, a container) Qt takes TMPDIR/runtime-USER and warns about it on every start; the
// panel sets the same folder first, made or found as Qt would accept it (a folder of the user's own, 0700),
// so the start is quiet. A folder of that name that is not the user's is left alone, and Qt says so.
void prepare_platform_start() {
    const char *set = std::getenv("XDG_RUNTIME_DIR");
    if (set != nullptr && *set != '\0')
        return;
    const uid_t uid = geteuid();
    const passwd *user = getpwuid(uid);
    const std::string folder = QDir::tempPath().toStdString() + "/runtime-" +
                               (user != nullptr ? std::string(user->pw_name) : std::to_string(uid));
    ::mkdir(folder.c_str(), 0700);
    struct stat found {};
    if (::lstat(folder.c_str(), &found) != 0 || !S_ISDIR(found.st_mode) || found.st_uid != uid)
        return;
    if ((found.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return;
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
}

std::vector<tonalit::SystemPort> system_serial_ports() {
    std::vector<tonalit::SystemPort> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
        ports.push_back({info.portName().toStdString(), info.systemLocation().toStdString(),
                         info.description().toStdString(), info.manufacturer().toStdString()});
    return ports;
}

void tell_user(const std::string &text, TextStream stream) {
    std::FILE *to = stream == TextStream::out ? stdout : stderr;
    std::fputs(text.c_str(), to);
    std::fflush(to);
}
