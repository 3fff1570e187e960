#pragma once
// The operator's texts of tonalit-cli, in one place: the result lines, the messages and the summary.

#include "handshake.h"

#include <cstddef>
#include <string>

namespace tonalit::cli::texts {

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

// The summary of a list of devices, before the addresses not done.
inline std::string summary(std::size_t devices, std::size_t done, std::size_t not_done) {
    return "Устройств: " + std::to_string(devices) + ", выполнили: " + std::to_string(done) +
           ", не выполнили: " + std::to_string(not_done);
}
inline std::string skipped(std::size_t skipped, std::size_t devices) {
    return "Прервано: не начато на " + std::to_string(skipped) + " из " + std::to_string(devices) + " устройств.";
}

} // namespace tonalit::cli::texts
