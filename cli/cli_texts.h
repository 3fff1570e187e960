#pragma once
// The operator's texts of tonalit-cli, in one place: the result lines, the messages and the summary.

#include "handshake.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace tonalit::cli::texts {

// The help's words on the platform's ports: the --port option's lines, and the port of the example given
// with '='. usage_text() takes the platform's entry.
struct UsagePortLines {
    const char *option;
    const char *example;
};
inline constexpr UsagePortLines usage_port_lines_posix{
    "  --port ИМЯ        порт, как в панели: COMn, путь вроде /dev/ttyUSB0 или /dev/serial/by-id/...,\n"
    "                    шлюз Modbus TCP tcp://УЗЕЛ[:ПОРТ] (по умолчанию COM2)\n",
    "/dev/ttyUSB0"};
inline constexpr UsagePortLines usage_port_lines_windows{
    "  --port ИМЯ        порт, как в панели: COMn (COM10 и выше тоже), шлюз Modbus TCP tcp://УЗЕЛ[:ПОРТ]\n"
    "                    (по умолчанию COM2)\n",
    "COM3"};
#ifdef _WIN32
inline constexpr const UsagePortLines &usage_port_lines = usage_port_lines_windows;
#else
inline constexpr const UsagePortLines &usage_port_lines = usage_port_lines_posix;
#endif

inline constexpr const char *accepted = "принято.";
inline constexpr const char *slot_size_unread = "Размер слота не прочитан.";
inline constexpr const char *list_interrupted = "Прервано: не все размеры прочитаны.";
inline constexpr const char *not_started = "Прервано: не начато.";
inline constexpr const char *search_interrupted = "Прервано: поиск не закончен.";
inline std::string port_gone(const std::string &port) {
    return "Порт " + port + " пропал: адаптер отключён или порт закрыт.";
}

inline std::string yes_no(bool flag) { return flag ? "да" : "нет"; }
// The end of a status line: ", Мастер сети: да".
inline std::string master_part(bool master) { return ", Мастер сети: " + yes_no(master); }
inline std::string speed_part(int bits) { return std::to_string(bits) + " бит/с, "; }
// "слот 2: 1 600 из 1 600 байт, " before the upload's summary; the counts as the operator reads them.
inline std::string upload_line(int slot, const std::string &sent, const std::string &size) {
    return "слот " + std::to_string(slot) + ": " + sent + " из " + size + " байт, ";
}
inline std::string play(int slot) { return "Играть, слот " + std::to_string(slot); }
inline constexpr const char *stop = "Стоп";
inline constexpr const char *release = "Освободить";
inline std::string delete_slot(int slot) { return "Удалить, слот " + std::to_string(slot); }
inline std::string save(const std::string &address, int speed, bool master) {
    return "Сохранить (адрес " + address + ", скорость " + std::to_string(speed) + ", мастер сети " + yes_no(master) +
           ")";
}
inline constexpr const char *reset = "Сброс сетевых настроек";

// The device search from the command line, as the verdict for a silent device names it.
inline std::string search_command(const std::string &port) { return "«tonalit-cli --port " + port + " scan»"; }

// The summary of a list of devices, before the addresses not done.
inline std::string summary(std::size_t devices, std::size_t done, std::size_t not_done) {
    return "Устройств: " + std::to_string(devices) + ", выполнили: " + std::to_string(done) +
           ", не выполнили: " + std::to_string(not_done);
}
// Standard output could not be written (a full disk, a reader that closed its end): the results are lost.
inline std::string output_lost(int error) {
    const std::string reason = error == ENOSPC  ? "нет места на устройстве"
                               : error == EPIPE ? "читатель закрыл канал"
                                                : std::strerror(error);
    return "результаты не записаны в стандартный вывод: " + reason + ".";
}
inline std::string skipped(std::size_t skipped, std::size_t devices) {
    return "Прервано: не начато на " + std::to_string(skipped) + " из " + std::to_string(devices) + " устройств.";
}

// export
inline std::string export_started(const std::string &url, std::size_t devices, int every_s) {
    return "tonalit-cli export: " + url + ", устройств: " + std::to_string(devices) + ", обход каждые " +
           std::to_string(every_s) + " с";
}
inline std::string listen_failed(const std::string &where, const std::string &why) {
    return "Не могу слушать " + where + ": " + why;
}
inline std::string round_overrun(const std::string &took, int every_s) {
    return "Обход линии занял " + took + " с, дольше интервала " + std::to_string(every_s) +
           " с; следующий начат сразу.";
}
inline std::string port_lost(const std::string &why) {
    return "Порт не открылся: " + why + " Пробую снова в начале каждого обхода.";
}
inline constexpr const char *port_back = "Порт открыт снова.";
// export where the build has no HTTP server for it (Windows).
inline constexpr const char *export_unavailable =
    "tonalit-cli: export в этой сборке для Windows недоступен: показатели для Prometheus отдаёт сборка для Linux.";
inline constexpr const char *landing_title = "Тоналит-9: показатели линии для Prometheus";
inline std::string landing_line(const std::string &port, std::size_t devices, int every_s) {
    return "Порт " + port + ", устройств: " + std::to_string(devices) + ", обход каждые " + std::to_string(every_s) +
           " с.";
}

} // namespace tonalit::cli::texts
