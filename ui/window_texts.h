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
inline constexpr const char *yes = "да";
inline constexpr const char *no = "нет";
inline constexpr const char *search_none_found = "Устройства не найдены.";
inline constexpr const char *search_stopped = "Поиск остановлен. ";
inline constexpr const char *search_list_not_saved = "Не удалось сохранить список в файл %1: %2"; // path, reason

// The page "График линии": its charts, the failure kinds' rows, the status lines.
inline constexpr const char *chart_tab = "График линии";
inline constexpr const char *chart_answer_time = "Время ответа, мс";
inline constexpr const char *chart_silent = "нет ответа";
inline constexpr const char *chart_garbled = "неверный ответ";
inline constexpr const char *chart_bad_crc = "ошибка CRC";
inline constexpr const char *chart_exception = "исключение";
inline constexpr const char *chart_out_of_step = "ответ на прежний";
inline constexpr const char *chart_collision = "столкновение";
inline constexpr const char *chart_late = "после тайм-аута";
inline constexpr const char *chart_echo_only = "только эхо";
inline constexpr const char *chart_port_gone = "порт пропал";
inline constexpr const char *chart_volume = "громкость";
inline constexpr const char *chart_temperature = "температура";
inline constexpr const char *chart_state = "код состояния";

} // namespace window_texts
