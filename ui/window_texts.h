#pragma once
// The operator's texts of the windows that their .ui forms do not hold, in one place (UTF-8; QString::fromUtf8).

#include <string>

namespace window_texts {

// tonalit-panel's command line: its help, and what is wrong with one that is refused. The help's lines on
// --simulate and --port name what the platform has; usage() joins the platform's entry to the rest.
inline constexpr const char usage_head[] =
    "Использование: tonalit-panel [--simulate | --port ИМЯ] [--screenshot ФАЙЛ]\n"
    "               tonalit-panel --help | --version\n"
    "Панель управления устройством оповещения Тоналит-9 (Modbus RTU по RS-485).\n"
    "\n";
inline constexpr const char usage_port_lines_posix[] =
    "  --simulate         запустить внутри панели имитатор устройства на псевдотерминале\n"
    "                     (в Windows — по TCP на 127.0.0.1) и вписать его имя в поле порта\n"
    "  --port ИМЯ         вписать ИМЯ в поле порта, например /dev/ttyUSB0\n";
inline constexpr const char usage_port_lines_windows[] =
    "  --simulate         запустить внутри панели имитатор устройства (кадры RTU по TCP\n"
    "                     на 127.0.0.1) и вписать его имя в поле порта\n"
    "  --port ИМЯ         вписать ИМЯ в поле порта, например COM3\n";
inline constexpr const char usage_tail[] =
    "  --screenshot ФАЙЛ  подключиться, сохранить в ФАЙЛ снимок окна PNG с открытым\n"
    "                     сообщением, когда состояние опрошено или сообщение открыто\n"
    "                     (не позже чем через 8 с), и выйти\n"
    "  -h, --help         этот текст\n"
    "  --version          версия программы\n"
    "Параметры Qt -platform ИМЯ, -display ИМЯ и -style ИМЯ передаются Qt.\n";
#ifdef _WIN32
inline constexpr const char *usage_port_lines = usage_port_lines_windows;
#else
inline constexpr const char *usage_port_lines = usage_port_lines_posix;
#endif
inline std::string usage(const char *port_lines = usage_port_lines) {
    return std::string(usage_head) + port_lines + usage_tail;
}
inline constexpr const char *needs_value = ": нужно значение";
inline std::string unknown_option(const std::string &option) { return "неизвестный параметр «" + option + "»"; }
inline std::string extra_argument(const std::string &argument) { return "лишний аргумент «" + argument + "»"; }
inline constexpr const char *simulate_and_port = "--simulate и --port вместе не задаются: у имитатора свой порт";

// The program's title; also the caption of its error boxes.
inline constexpr const char *application_title = "Программа управления Тоналит-9";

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
inline constexpr const char *log_folder_dialog = "Писать в файл";
// The log's columns.
inline constexpr const char *log_exchange_column = "Обмен";
inline constexpr const char *log_bytes_column = "Байты";
// The statistics' columns: title and tooltip.
struct ColumnHead {
    const char *title;
    const char *tip;
};
inline constexpr ColumnHead statistics_heads[] = {
    {"Адрес", "Адрес устройства на шине"},
    {"Запросов", "Запросы с подключения, повторы тоже"},
    {"Ответов", "Хорошие ответы"},
    {"Нет отв.", "Запросы без ответа (тайм-аут): ни байта, только эхо или порт пропал"},
    {"Эхо", "Запросы, на которые вернулось только эхо адаптера"},
    {"Порт", "Запросы, при которых порт пропал"},
    {"Поздно", "Целые ответы после тайм-аута / на сколько позже самый поздний"},
    {"CRC", "Ответы с ошибкой CRC"},
    {"Неверн.", "Прочие неверные ответы"},
    {"Искл.", "Ответы-исключения (по кодам: в подсказке ячейки)"},
    {"Повт.", "Повторы записи, ответ на которую не пришёл"},
    {"Не в такт", "Целые ответы, отброшенные как ответы на прежний запрос"},
    {"Шум/эхо", "Отброшенные байты помех / эха адаптера"},
    {"Время ответа", "От запроса до ответа: самое короткое / медиана / самое долгое"},
};
inline constexpr const char *statistics_by_code = "По кодам: ";
// The late column: how many, then how late the latest of them all was.
inline constexpr const char *statistics_late = "%1 / %2 мс";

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
// The page's one line where the build has no charts (Windows).
inline constexpr const char *chart_unavailable = "График линии в этой сборке для Windows недоступен.";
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
