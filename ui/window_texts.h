#pragma once
// The operator's texts of the windows that their .ui forms do not hold, in one place (UTF-8; QString::fromUtf8).

namespace window_texts {

inline constexpr const char *caption_connected = "Завершить сеанс";
inline constexpr const char *caption_disconnected = "Cоединение"; // the first letter is a Latin C
inline constexpr const char *log_tab = "Журнал обмена";
inline constexpr const char *log_file_filter = "Текст (*.txt)";
// A slot list row read on an earlier connection: its tooltip until "Обновить" reads this device's slots.
inline constexpr const char *slot_row_earlier =
    "Прочитано при прежнем подключении, не с этого устройства: нажмите «Обновить»";
// The log page's file: a write that stalls, told once; beside the buttons, in the file name's place while it
// lasts, a stalled write and the lines that never reached the file.
inline constexpr const char *log_file_stalled =
    "Запись журнала в файл %1 задерживается: диск не отвечает. Журнал в окне ведётся дальше; строки, которые не "
    "успеют записаться, будут посчитаны."; // path
inline constexpr const char *log_file_stalled_mark = "Диск не отвечает";
inline constexpr const char *log_file_unwritten = "Не записано строк: %1.";     // count
inline constexpr const char *log_file_unwritten_mark = "Не записано строк: %1"; // count
inline constexpr const char *log_file_stopped = "Запись в файл остановлена";
inline constexpr const char *log_goes_on = "Журнал в окне ведётся дальше.";
inline constexpr const char *log_not_saved = "Не удалось сохранить журнал в файл %1: %2"; // path, reason

// The device search: the port before a search, the rows' master flag, the end and the list's file.
inline constexpr const char *search_port = "Порт %1";
inline constexpr const char *port_gone = "Порт %1 пропал: адаптер отключён или порт закрыт.";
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
