#pragma once
// The operator's texts of the status poll and the port list, in one place. (The open-failure lines and the
// exchange log's words are composed in their own units, open_failure and exchange_log.)

#include <string>

namespace tonalit::control_texts {

// The status labels: the prefix, then the value or "...".
inline constexpr const char *volume_prefix = "Громкость: ";
inline constexpr const char *temperature_prefix = "Температура: ";
inline constexpr const char *state_prefix = "Код состояния: ";
// A system port's tooltip: its description, then this and its maker.
inline constexpr const char *maker_prefix = "Производитель: ";

// The device search: the notes of rows that are not one device at its own address, the progress, the summary.
inline constexpr const char *conflict_note = "конфликт адресов: несколько устройств, ответы искажены";
inline std::string mismatch_note(int address, int named_address) {
    return "отвечает на " + std::to_string(address) + ", адрес в регистре " + std::to_string(named_address);
}
// "Скорость 9600 бит/с: адрес 12 из 247, осталось около 9 с"; of is 0 outside the full pass.
inline std::string search_progress(int speed, int address, int of, long long seconds_left) {
    return "Скорость " + std::to_string(speed) + " бит/с: адрес " + std::to_string(address) +
           (of > 0 ? " из " + std::to_string(of) : std::string()) + ", осталось около " + std::to_string(seconds_left) +
           " с";
}
// A garbled row: bytes that made no frame came back at its address; at 200 with count > 0, from that many
// addresses of the full pass.
inline std::string garbled_note(int count) {
    if (count > 0)
        return "искажённые ответы на " + std::to_string(count) +
               " адресах: байты без целого кадра (устройство на другой скорости или помехи)";
    return "искажённый ответ: байты без целого кадра";
}
inline std::string search_summary(int devices, int conflicts, int mismatches, int garbled) {
    std::string text = "Найдено устройств: " + std::to_string(devices);
    if (conflicts > 0)
        text += ", конфликтов адресов: " + std::to_string(conflicts);
    if (mismatches > 0)
        text += ", не на своём адресе: " + std::to_string(mismatches);
    if (garbled > 0)
        text += ", искажённых ответов: " + std::to_string(garbled);
    return text;
}

} // namespace tonalit::control_texts
