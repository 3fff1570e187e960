#pragma once
// The operator's texts of the windows that their .ui forms do not hold, in one place (UTF-8; QString::fromUtf8).

namespace window_texts {

inline constexpr const char *caption_connected = "Завершить сеанс";
inline constexpr const char *caption_disconnected = "Cоединение"; // the first letter is a Latin C
inline constexpr const char *log_tab = "Журнал обмена";
inline constexpr const char *log_file_filter = "Текст (*.txt)";
inline constexpr const char *log_not_saved = "Не удалось сохранить журнал в файл %1: %2"; // path, reason

// The device search: the port before a search, the rows' master flag, the end and the list's file.
inline constexpr const char *search_port = "Порт %1";
inline constexpr const char *port_gone = "Порт %1 пропал: адаптер отключён или порт закрыт.";
inline constexpr const char *yes = "да";
inline constexpr const char *no = "нет";
inline constexpr const char *search_none_found = "Устройства не найдены.";
inline constexpr const char *search_stopped = "Поиск остановлен. ";
inline constexpr const char *search_list_not_saved = "Не удалось сохранить список в файл %1: %2"; // path, reason

} // namespace window_texts
