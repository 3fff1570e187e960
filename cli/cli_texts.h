#pragma once
// The operator's texts of tonalit-cli, in one place: the help, the refusals of a command line, the result lines,
// the messages and the summary.

#include "handshake.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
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

// The command line: its help, and what is wrong with one that is refused.
// tonalit-cli's help, around the platform's port lines (UsagePortLines above).
inline constexpr const char usage_head[] =
    R"(Использование: tonalit-cli [--port ИМЯ] [--speed БИТ/С] [--address СПИСОК] [--json] [--stats]
                   [--log ФАЙЛ] [--rs485 [--rs485-delays ДО,ПОСЛЕ]] КОМАНДА [АРГУМЕНТЫ]
Выполняет одну команду панели на каждом устройстве списка по очереди, на одной линии, и печатает по строке
результата на устройство (и итог, когда устройств несколько).

)";
inline constexpr const char usage_middle[] =
    R"(  --speed БИТ/С     скорость линии, одна из скоростей устройства: 9600, 14400, 38400, 57600, 115200
                    (по умолчанию 115200)
  --address СПИСОК  адреса устройств 0-247: 50 или 1,5,10-20 (по умолчанию 50)
  --json            по объекту JSON на устройство в стандартный вывод вместо текста
  --stats           после результата каждого устройства — статистика линии с его подключения и что
                    она говорит (с --json: член "stats")
  --log ФАЙЛ        писать каждый обмен в ФАЙЛ по мере хода, по строке на обмен (дописывается; после
                    10 МБ — новый файл с именем по времени его начала)
  --rs485           режим RS-485 порта (RTS на передачу), для встроенного UART с приёмопередатчиком;
                    порт без него (большинство USB-адаптеров) используется всё равно, и об этом
                    говорится один раз
  --rs485-delays ДО,ПОСЛЕ
                    RTS поднимается за ДО мс до каждого кадра и опускается через ПОСЛЕ мс после него
                    (0-1000; по умолчанию 0,0)
  -h, --help        этот текст
  --version         версия программы
)";
inline constexpr const char usage_tail[] =
    R"(
Команды:
  status                  громкость, температура, код состояния и флаг мастера сети
  list                    восемь слотов и их размеры
  upload СЛОТ ФАЙЛ        отправить ФАЙЛ в СЛОТ (0-7) и затем проверить размер слота
  play СЛОТ               воспроизвести файл СЛОТА
  stop                    остановить воспроизведение
  delete СЛОТ             удалить файл СЛОТА, затем показать слоты
  release                 вернуть управление устройству
  set [--new-address N] [--new-speed БИТ/С] [--master 0|1]
                          записать и сохранить сетевые настройки устройства; что не задано, пишется
                          так, как сообщило устройство (скорость: та, на которой работает линия)
  reset                   сбросить сетевые настройки через служебный адрес 200
  scan [--full]           найти устройства на линии: служебный адрес на каждой скорости (только на
                          --speed, если она задана), каждый адрес 1-247, кроме 200, на скорости, где
                          на нём ответили несколько, а с --full каждый адрес на скорости --speed;
                          выводит устройства, конфликты (ответы всегда искажены) и адреса, чей
                          регистр 0 называет другой адрес
  export [--listen УЗЕЛ:ПОРТ] [--every С] [--slots-every N]
                          показатели устройств списка для Prometheus, пока не остановят (SIGINT,
                          SIGTERM): обход линии каждые С секунд (по умолчанию 10), слоты каждого
                          устройства раз в N обходов (по умолчанию 6; 0 — не читать), /metrics на
                          УЗЕЛ:ПОРТ — адрес числами, [адрес IPv6], localhost или :ПОРТ для всех
                          адресов IPv4 (по умолчанию 127.0.0.1:9602)

Код выхода: 0 — все устройства выполнили команду; 1 — устройство не ответило или загрузка не удалась;
2 — неверный вызов, в том числе имя порта, которое не может быть портом; 3 — порт или файл не открылся.
)";
inline std::string usage(const UsagePortLines &port_lines) {
    return usage_head + std::string(port_lines.option) + usage_middle +
           "Значение можно дать и через знак равенства: --port=" + port_lines.example + ".\n" + usage_tail;
}
inline std::string not_a_number(const std::string &what, const std::string &text) {
    return what + ": «" + text + "» не число";
}
inline std::string outside(const std::string &what, const std::string &text, int low, int high) {
    return what + ": " + text + " вне " + std::to_string(low) + "-" + std::to_string(high);
}
inline constexpr const char *slot_word = "СЛОТ";
// speeds: the device's speeds, "9600, 14400, …".
inline std::string speed_not_had(const std::string &what, const std::string &speeds, const std::string &text) {
    return what + ": у устройства скорости " + speeds + " бит/с, а не " + text;
}
inline std::string unknown_command(const std::string &word) { return "неизвестная команда «" + word + "»"; }
inline std::string argument_count(const std::string &command, int needed, int given) {
    return command + ": аргументов нужно " + std::to_string(needed) + ", дано " + std::to_string(given);
}
inline constexpr const char *upload_file_empty = "upload: имя ФАЙЛА пусто";
inline std::string address_empty_item(const std::string &text) { return "--address: пустой элемент в «" + text + "»"; }
inline std::string address_backwards(const std::string &item) {
    return "--address: диапазон " + item + " идёт в обратную сторону";
}
inline std::string address_twice(int address) { return "--address: " + std::to_string(address) + " указан дважды"; }
inline std::string value_not_needed(const std::string &option, const std::string &value) {
    return option + ": значение не нужно, а дано «" + value + "»";
}
inline std::string unknown_option(const std::string &option) { return "неизвестный параметр «" + option + "»"; }
inline std::string needs_value(const std::string &option) { return option + ": нужно значение"; }
inline constexpr const char *log_file_empty = "--log: имя ФАЙЛА пусто";
inline constexpr const char *rs485_delays_alone = "--rs485-delays относится к --rs485";
inline std::string rs485_delays_form(const std::string &given) {
    return "--rs485-delays: нужно ДО,ПОСЛЕ в мс, а дано «" + given + "»";
}
inline std::string rs485_delay_outside(const std::string &text, int max_ms) {
    return "--rs485-delays: " + text + " вне 0.." + std::to_string(max_ms) + " мс";
}
inline constexpr const char *no_command = "не задана команда";
inline constexpr const char *set_options_only = "--new-address, --new-speed и --master относятся к команде set";
inline constexpr const char *new_address_one_device =
    "set --new-address: укажите в --address одно устройство, а не несколько";
inline std::string master_form(const std::string &given) { return "--master: 0 или 1, а не «" + given + "»"; }
inline constexpr const char *full_scan_only = "--full относится к команде scan";
inline constexpr const char *scan_no_address = "scan сам находит адреса: --address не нужен";
inline constexpr const char *export_options_only = "--listen, --every и --slots-every относятся к команде export";
inline constexpr const char *export_no_output_options =
    "export отдаёт показатели по HTTP: --json, --stats и --log к нему не относятся";
inline std::string listen_refused(const std::string &why) { return "--listen: " + why; }
inline constexpr const char *reset_one_device =
    "reset идёт на служебный адрес 200, на котором отвечает каждое устройство: укажите одно устройство";
// Why a --listen address is refused.
inline std::string listen_needs_host_port(const std::string &text) { return "нужно УЗЕЛ:ПОРТ, а дано «" + text + "»"; }
inline std::string listen_bad_port(const std::string &port) { return "порт «" + port + "» не число 0-65535"; }
inline std::string listen_not_ipv6(const std::string &host) { return "«" + host + "» не адрес IPv6"; }
inline std::string listen_not_ipv4(const std::string &host) {
    return "«" + host + "» не адрес IPv4 (имя узла не ищется: дайте адрес числами, [адрес IPv6] или localhost)";
}

// The upload's progress line: address, caption, bar, per mille as "%3d.%d", bytes done and of, the rate.
inline constexpr const char *progress_format = "\r\033[K%d: %s [%s] %3d.%d%% %d/%d байт %s";

// --stats as text: "  адрес 50: запросов 10, ответов 9, …; время ответа …", each part as the figures have it.
inline std::string stats_counts(int address, std::uint64_t requests, std::uint64_t answered, std::uint64_t timed_out,
                                std::uint64_t bad_crc, std::uint64_t bad_answer, std::uint64_t exceptions) {
    return "  адрес " + std::to_string(address) + ": запросов " + std::to_string(requests) + ", ответов " +
           std::to_string(answered) + ", нет ответа " + std::to_string(timed_out) + ", ошибок CRC " +
           std::to_string(bad_crc) + ", неверных ответов " + std::to_string(bad_answer) + ", исключений " +
           std::to_string(exceptions);
}
inline std::string stats_echo_only(std::uint64_t count) { return ", только эхо " + std::to_string(count); }
inline std::string stats_port_gone(std::uint64_t count) { return ", порт пропал " + std::to_string(count); }
inline std::string stats_late(std::uint64_t count, long long most_ms) {
    return ", после тайм-аута " + std::to_string(count) + " (до " + std::to_string(most_ms) + " мс)";
}
inline std::string stats_rest(std::uint64_t repeats, std::uint64_t out_of_step, std::uint64_t noise_bytes,
                              std::uint64_t echo_bytes, const std::string &round_trips) {
    return ", повторов " + std::to_string(repeats) + ", отброшено не в такт " + std::to_string(out_of_step) +
           ", байт шума " + std::to_string(noise_bytes) + ", байт эха " + std::to_string(echo_bytes) +
           "; время ответа " + round_trips;
}
inline constexpr const char *stats_round_trip_order = " (мин / медиана / макс)";

} // namespace tonalit::cli::texts
