#include "exchange_log.h"

#include "modbus_exception.h"
#include "registers.h"
#include "rtu_crc.h"

#include <cstdio>
#include <utility>

namespace tonalit {

namespace {

constexpr int fn_read = 0x03;
constexpr int fn_write_single = 0x06;

std::string register_name(int reg) {
    switch (reg) {
    case reg_addr:
        return "reg_addr";
    case reg_uartspeed:
        return "reg_uartspeed";
    case reg_cmd:
        return "reg_cmd";
    case reg_arg:
        return "reg_arg";
    case reg_masterdev:
        return "reg_masterdev";
    case reg_remote:
        return "reg_remote";
    case reg_volume:
        return "reg_volume";
    case reg_temp:
        return "reg_temp";
    case reg_state:
        return "reg_state";
    default:
        if (reg > reg_data && reg < register_count)
            return "reg_data+" + std::to_string(reg - reg_data);
        if (reg == reg_data)
            return "reg_data";
        return "рег. " + std::to_string(reg);
    }
}

const char *command_name(std::uint16_t code) {
    switch (code) {
    case cmd_idle:
        return "cmd_idle";
    case cmd_chunk:
        return "cmd_chunk";
    case cmd_play:
        return "cmd_play";
    case cmd_stop:
        return "cmd_stop";
    case cmd_delete:
        return "cmd_delete";
    case cmd_erase:
        return "cmd_erase";
    case cmd_slot_info:
        return "cmd_slot_info";
    case cmd_commit:
        return "cmd_commit";
    case cmd_net_reset:
        return "cmd_net_reset";
    case cmd_net_save:
        return "cmd_net_save";
    default:
        return nullptr;
    }
}

std::string value_text(int reg, std::uint16_t value) {
    if (reg == reg_cmd) {
        if (const char *name = command_name(value))
            return std::string(name) + " (" + std::to_string(value) + ")";
    }
    return std::to_string(value);
}

std::string range_name(int first, std::size_t count) {
    if (count <= 1)
        return register_name(first);
    return register_name(first) + ".." + register_name(first + static_cast<int>(count) - 1);
}

// Up to this many values of a multi-register write or read are spelled out.
constexpr std::size_t values_shown = 8;

std::string values_text(int first, const std::vector<std::uint16_t> &values) {
    if (values.size() > values_shown)
        return std::to_string(values.size()) + " рег.";
    std::string text;
    for (std::size_t i = 0; i < values.size(); ++i)
        text += (i ? ", " : "") + value_text(first + static_cast<int>(i), values[i]);
    return text;
}

using Bytes = std::vector<std::uint8_t>;

void put_word(Bytes &frame, std::uint16_t value) {
    frame.push_back(static_cast<std::uint8_t>(value >> 8));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

Bytes request_frame(const Exchange &e) {
    Bytes frame{static_cast<std::uint8_t>(e.address), static_cast<std::uint8_t>(e.function)};
    put_word(frame, static_cast<std::uint16_t>(e.first_register));
    if (e.function == fn_read || e.function == fn_write_single) {
        put_word(frame, e.values.empty() ? 0 : e.values[0]);
    } else {
        put_word(frame, static_cast<std::uint16_t>(e.values.size()));
        frame.push_back(static_cast<std::uint8_t>(2 * e.values.size()));
        for (std::uint16_t value : e.values)
            put_word(frame, value);
    }
    append_rtu_crc(frame);
    return frame;
}

Bytes answer_frame(const Exchange &e) {
    Bytes frame{static_cast<std::uint8_t>(e.address), static_cast<std::uint8_t>(e.function)};
    if (e.outcome == ExchangeOutcome::exception) {
        frame[1] |= 0x80;
        frame.push_back(static_cast<std::uint8_t>(e.exception_code));
    } else if (e.function == fn_read) {
        frame.push_back(static_cast<std::uint8_t>(2 * e.answer.size()));
        for (std::uint16_t value : e.answer)
            put_word(frame, value);
    } else {
        put_word(frame, static_cast<std::uint16_t>(e.first_register));
        put_word(frame, e.function == fn_write_single ? (e.values.empty() ? 0 : e.values[0])
                                                      : static_cast<std::uint16_t>(e.values.size()));
    }
    append_rtu_crc(frame);
    return frame;
}

// Every request is logged, a chunk's frame of 257 bytes among them: a digit table, not a formatted print per byte.
std::string hex(const Bytes &bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

template <typename T> void keep_last(std::deque<T> &lines, std::size_t capacity) {
    while (lines.size() > capacity)
        lines.pop_front();
}

} // namespace

std::string describe_request(const Exchange &e) {
    if (e.function == fn_read) {
        const std::size_t count = e.values.empty() ? 1 : e.values[0];
        const std::string name = range_name(e.first_register, count);
        if (e.outcome != ExchangeOutcome::answered && e.outcome != ExchangeOutcome::out_of_step)
            return name + " ?";
        return name + " = " + values_text(e.first_register, e.answer);
    }
    return range_name(e.first_register, e.values.size()) + " ← " + values_text(e.first_register, e.values);
}

std::string outcome_text(const Exchange &e) {
    switch (e.outcome) {
    case ExchangeOutcome::answered:
        return "ответ";
    case ExchangeOutcome::timed_out:
        return "нет ответа";
    case ExchangeOutcome::bad_crc:
        return "ошибка CRC";
    case ExchangeOutcome::exception:
        return exception_text(e.exception_code);
    case ExchangeOutcome::out_of_step:
        return "отброшен: ответ на прежний запрос";
    case ExchangeOutcome::bad_answer:
        return "неверный ответ";
    case ExchangeOutcome::collision:
        return "столкновение на линии: эхо запроса искажено";
    }
    return {};
}

namespace {

const char *role_mark(ByteRole role) {
    switch (role) {
    case ByteRole::answer:
        return "";
    case ByteRole::echo:
        return "эхо";
    case ByteRole::noise:
        return "шум";
    case ByteRole::dropped:
        return "отброшено";
    }
    return "";
}

// The bytes as they came, a run of echo, noise or dropped bytes marked as such: "эхо[32 03 …] 32 03 02 …".
std::string marked_hex(const Bytes &bytes, const std::vector<ByteRole> &roles) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size();) {
        const ByteRole role = i < roles.size() ? roles[i] : ByteRole::answer;
        std::size_t end = i;
        while (end < bytes.size() && (end < roles.size() ? roles[end] : ByteRole::answer) == role)
            ++end;
        const std::string run = hex(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(end)));
        text += (text.empty() ? "" : " ") + (role == ByteRole::answer ? run : role_mark(role) + ("[" + run + "]"));
        i = end;
    }
    return text;
}

} // namespace

std::string frames_hex(const Exchange &e) {
    if (!e.sent_bytes.empty()) {
        std::string text = e.noise_before.empty() ? "" : "шум[" + hex(e.noise_before) + "] ";
        text += hex(e.sent_bytes);
        if (!e.received_bytes.empty())
            text += " | " + marked_hex(e.received_bytes, e.received_roles);
        return text;
    }
    std::string text = hex(request_frame(e));
    switch (e.outcome) {
    case ExchangeOutcome::answered:
    case ExchangeOutcome::exception:
        return text + " | " + hex(answer_frame(e));
    case ExchangeOutcome::timed_out:
        return text;
    default:
        return text + " | ?";
    }
}

LogLine log_line(const Exchange &e, std::chrono::steady_clock::time_point epoch,
                 std::chrono::system_clock::time_point wall_epoch) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto at = wall_epoch + duration_cast<std::chrono::system_clock::duration>(e.sent - epoch);
    const long long round_trip = duration_cast<milliseconds>(e.ended - e.sent).count();
    char head[32];
    std::snprintf(head, sizeof head, "  %d  %02X  ", e.address, e.function);
    return {wall_clock_text(at) + head + describe_request(e) + "  " + outcome_text(e) + "  " +
                std::to_string(round_trip) + " мс",
            frames_hex(e), e.outcome != ExchangeOutcome::answered};
}

std::string file_line(const LogLine &line) { return line.text + '\t' + line.hex; }

std::string adapter_note(const Link &link) {
    const std::optional<int> timer = link.adapter_latency_ms();
    if (!link.is_open() || !timer)
        return {};
    std::string text = "Таймер задержки адаптера: " + std::to_string(*timer) + " мс";
    switch (link.low_latency()) {
    case LowLatency::switched_on:
        text += "; режим низкой задержки включён при подключении";
        break;
    case LowLatency::already_on:
        text += "; режим низкой задержки уже был включён";
        break;
    case LowLatency::refused:
        text += "; драйвер не включил режим низкой задержки";
        break;
    case LowLatency::unsupported:
        break;
    }
    return text;
}

ExchangeLog::ExchangeLog(std::chrono::steady_clock::time_point epoch)
    : epoch_(epoch), wall_epoch_(std::chrono::system_clock::now() -
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::steady_clock::now() - epoch)) {}

void ExchangeLog::note(const std::string &text) {
    LogLine line{wall_clock_text(std::chrono::system_clock::now()) + "  " + text, {}};
    write_file(line);
    std::lock_guard<std::mutex> lock(mutex_);
    append_locked(std::move(line));
}

void ExchangeLog::write_file(const LogLine &line) {
    std::lock_guard<std::mutex> lock(file_mutex_);
    if (!file_.active())
        return;
    file_.write_line(file_line(line));
    if (!file_.active())
        file_error_ = file_.error();
}

void ExchangeLog::append_locked(LogLine line) {
    new_lines_.push_back(line);
    keep_last(new_lines_, capacity);
    lines_.push_back(std::move(line));
    keep_last(lines_, capacity);
}

void ExchangeLog::record(const Exchange &exchange) {
    if (exchange.echo_found)
        note(echo_note);
    LogLine line = log_line(exchange, epoch_, wall_epoch_);
    write_file(line);
    const bool good = exchange.outcome == ExchangeOutcome::answered;
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.sent;
    ++(good ? counters_.good : counters_.failed);
    statistics_.record(exchange);
    append_locked(std::move(line));
}

std::vector<LogLine> ExchangeLog::take_new() {
    std::deque<LogLine> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(new_lines_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::vector<LogLine> ExchangeLog::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void ExchangeLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    new_lines_.clear();
}

ExchangeCounters ExchangeLog::counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
}

void ExchangeLog::reset_counters() {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_ = {};
    statistics_.clear();
}

LineStatistics ExchangeLog::statistics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return statistics_;
}

void ExchangeLog::set_header(const LogHeader &header) {
    std::lock_guard<std::mutex> lock(file_mutex_);
    header_ = header;
    if (file_.active()) {
        file_.set_header(header);
        file_.write_line(log_header_line(header, std::chrono::system_clock::now()));
    }
}

std::string ExchangeLog::header_line() const {
    std::lock_guard<std::mutex> lock(file_mutex_);
    return log_header_line(header_, std::chrono::system_clock::now());
}

std::string ExchangeLog::start_file_in_folder(const std::string &folder) {
    std::lock_guard<std::mutex> lock(file_mutex_);
    file_error_.clear();
    return file_.start_in_folder(folder, header_);
}

std::string ExchangeLog::start_file_at(const std::string &path) {
    std::lock_guard<std::mutex> lock(file_mutex_);
    file_error_.clear();
    return file_.start_at(path, header_);
}

void ExchangeLog::stop_file() {
    std::lock_guard<std::mutex> lock(file_mutex_);
    file_.stop();
}

std::string ExchangeLog::file_path() const {
    std::lock_guard<std::mutex> lock(file_mutex_);
    return file_.active() ? file_.path() : std::string();
}

std::string ExchangeLog::take_file_error() {
    std::lock_guard<std::mutex> lock(file_mutex_);
    return std::exchange(file_error_, {});
}

} // namespace tonalit
