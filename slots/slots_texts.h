#pragma once
// The operator's texts of the slot list and the upload, in one place.

#include "number_text.h"

#include <cstdint>
#include <string>

namespace tonalit::slots_texts {

inline constexpr const char *open_failed = "Не могу открыть файл.";
inline constexpr const char *too_large = "Файл слишком большой.";
inline constexpr const char *read_error = "Ошибка чтения файла.";
inline constexpr const char *incomplete = "Файл загружен не полностью.";
inline constexpr const char *unverified = "Не удалось проверить загрузку.";
inline constexpr const char *upload_caption = "Загрузка";
inline constexpr const char *erase_caption = "Erase flash...";
inline constexpr const char *sending_caption = "Uploading file...";

// "<sent> из <size> байт.", the numbers grouped by thousands.
inline std::string sent_of(std::int64_t sent, std::int64_t size) {
    return grouped_number(sent) + " из " + grouped_number(size) + " байт.";
}
// A disconnect cut the upload: what went before it.
inline std::string cut_by_disconnect(std::int64_t sent, std::int64_t size) {
    return "Загрузка прервана: соединение закрыто, отправлено " + sent_of(sent, size);
}
// A cancel ended the chunks: what the slot keeps.
inline std::string cancelled(int slot, std::int64_t sent, std::int64_t size) {
    return "Загрузка отменена: в слоте " + std::to_string(slot) + " сохранено " + sent_of(sent, size);
}
// A cancel came before the upload's first write.
inline std::string cancelled_unchanged(int slot) {
    return "Загрузка отменена: ничего не отправлено, слот " + std::to_string(slot) + " не изменён.";
}
// The connection was left before the upload's first write.
inline std::string not_started_closed(int slot) {
    return "Загрузка не начата: соединение закрыто, слот " + std::to_string(slot) + " не изменён.";
}
// The progress line's parts: "Слот 3 · 48 000 из 70 001 байт · 68 %", then " · осталось 4 с".
inline std::string progress(int slot, const std::string &sent, const std::string &total, std::int64_t percent) {
    return "Слот " + std::to_string(slot) + " · " + sent + " из " + total + " байт · " + std::to_string(percent) + " %";
}
inline std::string time_left(int seconds) { return " · осталось " + std::to_string(seconds) + " с"; }

} // namespace tonalit::slots_texts
