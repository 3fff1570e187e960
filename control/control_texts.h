#pragma once
// The operator's texts of the status poll and the port list, in one place. (The open-failure lines and the
// exchange log's words are composed in their own units, open_failure and exchange_log.)

#include <cstdint>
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
inline std::string search_summary(int devices, int conflicts, int mismatches) {
    std::string text = "Найдено устройств: " + std::to_string(devices);
    if (conflicts > 0)
        text += ", конфликтов адресов: " + std::to_string(conflicts);
    if (mismatches > 0)
        text += ", не на своём адресе: " + std::to_string(mismatches);
    return text;
}

// The exchange log's file: a line in it where lines are missing, the disk having been too slow for them.
inline std::string log_lines_unwritten(std::uint64_t lines) {
    return "Не записано строк журнала: " + std::to_string(lines) + " (диск не успевал)";
}

} // namespace tonalit::control_texts
