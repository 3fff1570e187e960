#pragma once
// The operator's texts of the plain layers, in one place: the status poll, the port list, why a port did not
// open, the exchange log and its file, the statistics, the verdict and the search.

#include "registers.h"
#include "word_order.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace tonalit::control_texts {

// The caption of the boxes that tell of a device that does not answer or refuses.
inline constexpr const char *error_caption = "Ошибка";
// What is shown for a value whose read failed.
inline constexpr const char *unread_value_text = "...";
// A wait that ended without the device: silent, or answering busy past its bound.
inline constexpr const char *device_silent = "Устройство не отвечает.";
inline constexpr const char *device_stuck = "Устройство отвечает, но не завершает команду.";
// The conversion error of a text that is not a 32-bit integer.
inline std::string not_an_integer(const std::string &text) {
    return "'" + text + "' не является допустимым целым числом";
}
// The operator's text for an address typed as text that is not a valid slave address.
inline std::string slave_address_refusal(const std::string &text) {
    return "Недопустимый адрес устройства: " + text + ". Адрес должен быть целым числом от " +
           std::to_string(slave_address_min) + " до " + std::to_string(slave_address_max) + ".";
}
// The list's size text: "Пусто" for an empty slot, else the unsigned decimal size.
inline constexpr const char *empty_slot_text = "Пусто";
inline std::string report_size_text(std::uint16_t word0, std::uint16_t word1) {
    return report_empty(word0, word1) ? empty_slot_text : std::to_string(report_size(word0, word1));
}
// The exception codes of a Modbus device or gateway, by name (modbus_exception).
inline constexpr std::array<std::pair<int, const char *>, 8> exception_names{{
    {1, "функция не поддерживается"},
    {2, "регистр недоступен"},
    {3, "значение отвергнуто"},
    {4, "отказ устройства"},
    {5, "принято, выполняется"},
    {6, "устройство занято"},
    {10, "у шлюза нет пути к устройству"},
    {11, "устройство за шлюзом не ответило"},
}};
inline std::string exception_number(int code) { return "исключение " + std::to_string(code); }
inline std::string refusal(const std::string &exception) { return "Устройство отвергло запрос: " + exception + "."; }

// Why a port did not open (open_failure): the first line, then one of these. shown is "COM2 (/dev/ttyS1)" or the
// name alone.
inline constexpr const char *open_failure = "Не могу открыть COM порт!";
inline std::string no_permission(const std::string &shown) { return "Нет прав на открытие порта " + shown + "."; }
// Membership of a new group takes effect at the next login.
inline std::string no_permission_join(const std::string &shown, const std::string &group) {
    return "Нет прав на открытие порта " + shown + ": доступ к нему есть у группы " + group +
           ". Добавьте себя в эту группу командой sudo usermod -aG " + group + " $USER и войдите в систему заново.";
}
inline std::string port_missing(const std::string &shown) {
    return "Порт " + shown + " не существует: устройство не найдено или не подключено.";
}
inline std::string port_busy(const std::string &shown) {
    return "Порт " + shown + " занят: его уже открыла другая программа.";
}
inline std::string not_a_serial_port(const std::string &shown) {
    return shown + " не последовательный порт: это обычный файл или устройство другого рода.";
}
// reason is the system's text of the error code.
inline std::string port_open_failed(const std::string &shown, const std::string &reason, int code) {
    return "Порт " + shown + " не открылся: система сообщает «" + reason + "» (код " + std::to_string(code) + ").";
}
inline constexpr const char *port_name_empty =
    "Имя порта не задано: введите COMn, путь к порту (например /dev/ttyUSB0) или tcp://УЗЕЛ:ПОРТ.";
inline std::string speed_zero(const std::string &speeds) {
    return "Скорость 0 бит/с не годится для линии: выберите одну из скоростей устройства, " + speeds + " бит/с.";
}
// The words that differ between a Modbus TCP gateway and a serial server reached over TCP.
struct NetworkWords {
    const char *noun;       // the far end as the line's subject
    const char *name_of;    // "Имя …" of a malformed name
    const char *forms;      // the name's right forms
    const char *no_service; // what is missing on a port that refuses the connection
};
inline constexpr NetworkWords gateway_words{"Шлюз", "Имя шлюза", "tcp://УЗЕЛ или tcp://УЗЕЛ:ПОРТ", "службы Modbus TCP"};
inline constexpr NetworkWords serial_server_words{"Преобразователь", "Имя преобразователя", "rtuovertcp://УЗЕЛ:ПОРТ",
                                                  "сервера последовательного порта"};
// shown is the far end's noun and its address, "Шлюз 10.0.0.5:502".
inline std::string host_unknown(const std::string &shown, const std::string &host) {
    return shown + " не найден: имя «" + host + "» не удаётся преобразовать в сетевой адрес.";
}
inline std::string connection_refused(const std::string &shown, int port, const char *no_service) {
    return shown + " отказал в соединении: на порту " + std::to_string(port) + " нет " + no_service + ".";
}
inline std::string connect_timed_out(const std::string &shown, long long seconds) {
    return shown + " не отвечает: соединение не установлено за " + std::to_string(seconds) + " с.";
}
inline std::string host_unreachable(const std::string &shown) {
    return shown + " недоступен: нет пути к нему по сети.";
}
inline std::string network_open_failed(const std::string &shown, const std::string &reason, int code) {
    return shown + " не открылся: система сообщает «" + reason + "» (код " + std::to_string(code) + ").";
}
// A malformed network name: the start, then one of the faults; forms as in NetworkWords.
inline std::string name_written_wrong(const char *name_of, const std::string &port) {
    return name_of + (" «" + port + "» записано неверно: ");
}
inline std::string no_host(const char *forms) { return "нет узла; нужно " + std::string(forms) + "."; }
inline std::string no_port(const char *forms) { return "нет порта; нужно " + std::string(forms) + "."; }
inline constexpr const char *unclosed_bracket = "не закрыта скобка «]» адреса IPv6.";
inline constexpr const char *bad_host = "узел должен быть именем, адресом IPv4 или адресом IPv6 в скобках [ ].";
inline constexpr const char *bad_port = "порт должен быть числом от 1 до 65535.";

// The status labels: the prefix, then the value or "...".
inline constexpr const char *volume_prefix = "Громкость: ";
inline constexpr const char *temperature_prefix = "Температура: ";
inline constexpr const char *state_prefix = "Код состояния: ";
// A system port's tooltip: its description, then this and its maker.
inline constexpr const char *maker_prefix = "Производитель: ";
// A stable name's tooltip: what it leads to.
inline std::string link_to(const std::string &target) { return "Ссылка на " + target; }

// The connect's notice of a port without the RS-485 mode asked for, and of one that refused it (its reason).
inline constexpr const char *rs485_unsupported =
    "У порта нет режима RS-485: его драйвер этот режим не поддерживает (так у большинства "
    "USB-адаптеров, они переключают направление сами). Соединение установлено без него.";
inline std::string rs485_refused(const std::string &reason) {
    return "Порт не принял режим RS-485: " + reason + ". Соединение установлено без него.";
}

// The statistics' figures: the answer times, and the exceptions of codes the table has no place for.
inline constexpr const char *no_round_trips = "—";
inline constexpr const char *milliseconds_unit = " мс";
inline constexpr const char *other_exceptions = "прочие";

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

// The line's verdict (line_verdict): its words for a device and a line, how the search is started, and what
// the pattern of a device's exchanges says and what to check. who is
// "адреса 50"; where is " на 115200 бит/с", " через шлюз" or empty.
inline std::string address_words(int address) { return "адреса " + std::to_string(address); }
inline constexpr const char *behind_gateway = " через шлюз";
inline std::string at_speed(int speed) { return " на " + std::to_string(speed) + " бит/с"; }
inline constexpr const char *search_button = "«Поиск устройств»";
inline std::string of_requests(std::uint64_t count, std::uint64_t requests) {
    return std::to_string(count) + " из " + std::to_string(requests);
}
inline std::string no_exchange(const std::string &who) { return "Обмена с " + who + " ещё не было."; }
// search: how the technician starts the device search where the verdict is read.
inline std::string silent_device(const std::string &who, const std::string &where, const std::string &search) {
    return "Нет ответа от " + who + where + ". Проверьте адрес, скорость, провода A/B и питание устройства; " +
           search + " найдёт его на линии.";
}
inline std::string silent_behind_gateway(const std::string &who, const std::string &exception,
                                         const std::string &search) {
    return "Нет ответа от " + who + " за шлюзом: шлюз вернул " + exception +
           ". Проверьте адрес, скорость шлюза на линии, провода A/B и питание устройства; " + search +
           " найдёт его на линии.";
}
inline std::string refusing(int address, const std::string &exception) {
    return "Устройство по адресу " + std::to_string(address) + " отказывает в запросах: " + exception +
           ". Связь есть, запросы не выполняются.";
}
inline std::string garbled_bytes(const std::string &who) {
    return "От " + who +
           " приходят байты, но ни одного целого ответа: проверьте скорость и чётность, терминатор линии, помехи; "
           "нет ли второго устройства с тем же адресом.";
}
// at is the wall-clock time of the last good answer; failed the requests since.
inline std::string stopped_answering(int address, const std::string &at, std::uint64_t failed,
                                     const std::string &search) {
    return "Устройство по адресу " + std::to_string(address) + " отвечало до " + at +
           ", с тех пор не отвечает (запросов без ответа: " + std::to_string(failed) +
           "). Проверьте питание устройства, не перезапустилось ли оно, кабель; не сменили ли ему адрес — " + search +
           " найдёт его на линии.";
}
inline std::string out_of_step(const std::string &who) {
    return "От " + who +
           " приходят целые ответы, но не на свой запрос: два ответа на один запрос, или ответ на прежний запрос "
           "приходит после тайм-аута, когда отправлен следующий. Их значения не показываются. Проверьте, нет ли на "
           "линии повторителя или второго устройства с тем же адресом; устройство может отвечать медленнее, чем "
           "ждёт панель.";
}
// at is the wall-clock time of the last good answer; unanswered the requests since, too few to call it a stop.
inline std::string unanswered_since(int address, const std::string &at, std::uint64_t unanswered) {
    return "Устройство по адресу " + std::to_string(address) + " отвечало на каждый запрос до " + at +
           ", затем запросов без ответа: " + std::to_string(unanswered) +
           ". Пока этого мало, чтобы сказать, помехи это или устройство перестало отвечать.";
}
inline constexpr const char *echo_only_since =
    " На них вернулась лишь одна копия запроса: если эхо адаптера пропало, это мог быть ответ устройства, но "
    "подтверждением записи он не считается.";
inline std::string garbled_since(const std::string &at) { return " Последний целый ответ — в " + at + "."; }
inline std::string echo_only(int address, const std::string &where, const std::string &search) {
    return "На запросы по адресу " + std::to_string(address) + where +
           " возвращается только эхо адаптера, ответа устройства нет. Проверьте адрес, скорость, провода A/B и "
           "питание устройства; " +
           search + " найдёт его на линии.";
}
// late_ms: how long after the time-out the answers came, the latest and the most; of: "10 из 10".
inline std::string late_answers(const std::string &who, long long late_ms, long long most_ms, const std::string &of) {
    return "Ответы от " + who + " приходят целыми, но после тайм-аута: на " + std::to_string(late_ms) +
           " мс позже" + (most_ms > late_ms ? " (до " + std::to_string(most_ms) + " мс)" : std::string()) +
           "; таких ответов " + of +
           ". Устройство (или шлюз, повторитель на линии) отвечает медленнее, чем ждёт панель.";
}
inline std::string busy_for_ever(int address, long long seconds, std::uint16_t command) {
    return "Устройство по адресу " + std::to_string(address) + " отвечает, но не завершает команду " +
           std::to_string(command) + ": занято уже " + std::to_string(seconds) +
           " с. Связь в порядке; устройству, возможно, нужен перезапуск питания.";
}
inline constexpr const char *port_gone =
    "Порт пропал: адаптер отключён или его порт закрыт. Проверьте адаптер и его кабель, затем подключитесь снова.";
inline std::string noisy(std::uint64_t lost, std::uint64_t requests, const std::string &percent,
                         std::uint64_t repeats) {
    return "Линия с помехами: без целого ответа " + std::to_string(lost) + " из " + std::to_string(requests) +
           " запросов (" + percent + ")" +
           (repeats > 0 ? ", повторов записи " + std::to_string(repeats) : std::string()) +
           ". Проверьте терминатор линии, смещение (bias), кабель и его экран.";
}
inline std::string refused_some(std::uint64_t refused, std::uint64_t requests, const std::string &exception) {
    return "Связь в порядке; устройство отказало в " + std::to_string(refused) + " из " + std::to_string(requests) +
           " запросов: " + exception + ".";
}
inline std::string answered_every(std::uint64_t requests) {
    return "ответ получен на каждый запрос (" + std::to_string(requests) + ")";
}
inline std::string stray_bytes(const std::string &answered, std::uint64_t noise_bytes) {
    return "Линия в порядке, " + answered + "; между кадрами отброшено лишних байт: " + std::to_string(noise_bytes) +
           ". Проверьте смещение линии (bias).";
}
inline std::string echo_dropped(const std::string &answered) {
    return "Адаптер возвращает отправленные байты (эхо); они отбрасываются, " + answered + ".";
}
inline constexpr const char *echo_also = " Эхо адаптера отбрасывается.";
// A 0x06 write confirmed by one copy of itself on a line where the adapter has echoed: the copy may be the echo.
inline constexpr const char *echo_doubt_mark = " (эхо?)";
inline std::string echo_doubts(std::uint64_t writes) {
    return " Записей, подтверждённых одной копией, когда адаптер уже давал эхо: " + std::to_string(writes) +
           " (в журнале «эхо?»); эта копия могла быть эхом, и устройство могло записи не получить.";
}
inline std::string clean(const std::string &answered) { return "Линия в порядке: " + answered + "."; }
// The exchange log: a register without a name, a count of values too many to spell out, each outcome, the marks
// of bytes that were not the answer, a late answer's lateness, the round trip's unit.
inline std::string register_number(int reg) { return "рег. " + std::to_string(reg); }
inline std::string registers_count(std::size_t count) { return std::to_string(count) + " рег."; }
inline constexpr const char *outcome_answered = "ответ";
inline constexpr const char *outcome_silent = "нет ответа";
inline constexpr const char *outcome_bad_crc = "ошибка CRC";
inline constexpr const char *outcome_out_of_step = "отброшен: ответ на прежний запрос";
inline constexpr const char *outcome_garbled = "неверный ответ";
inline constexpr const char *outcome_collision = "столкновение на линии: эхо запроса искажено";
inline constexpr const char *outcome_late = "ответ после тайм-аута";
inline constexpr const char *outcome_echo_only = "только эхо запроса";
inline constexpr const char *outcome_port_gone = "порт пропал";
inline constexpr const char *echo_mark = "эхо";
inline constexpr const char *noise_mark = "шум";
inline constexpr const char *dropped_mark = "отброшено";
inline std::string late_by(long long ms) { return " (на " + std::to_string(ms) + " мс)"; }
// Noted once a connection, before the exchange that found the echo.
inline constexpr const char *echo_note = "эхо адаптера: каждый запрос возвращается перед ответом; копия отбрасывается";
// What the connect found of a USB adapter: its latency timer, then what its driver did with low latency.
inline std::string adapter_timer(int ms) { return "Таймер задержки адаптера: " + std::to_string(ms) + " мс"; }
inline constexpr const char *low_latency_switched_on = "; режим низкой задержки включён при подключении";
inline constexpr const char *low_latency_already_on = "; режим низкой задержки уже был включён";
inline constexpr const char *low_latency_refused = "; драйвер не включил режим низкой задержки";

// The exchange log's file: its first line's words, why it could not be written.
inline constexpr const char *log_title = "Журнал обмена · ";
inline constexpr const char *log_port = " · порт ";
inline constexpr const char *bits_per_second = " бит/с";
inline constexpr const char *no_space = "нет места на диске";
inline constexpr const char *no_write_right = "нет прав на запись";
inline constexpr const char *read_only_disk = "диск только для чтения";
inline constexpr const char *no_such_folder = "нет такой папки";
inline constexpr const char *is_a_folder = "это папка";
inline constexpr const char *pipe_no_reader = "у канала нет читающей программы";
inline std::string log_open_failed(const std::string &path, const std::string &why) {
    return "Не удалось писать журнал в файл " + path + ": " + why + ".";
}
inline std::string log_write_stopped(const std::string &path, const std::string &why) {
    return "Запись журнала в файл " + path + " остановлена: " + why + ".";
}
// The exchange log's file: a line in it where lines are missing, the disk having been too slow for them.
inline std::string log_lines_unwritten(std::uint64_t lines) {
    return "Не записано строк журнала: " + std::to_string(lines) + " (диск не успевал)";
}

} // namespace tonalit::control_texts
