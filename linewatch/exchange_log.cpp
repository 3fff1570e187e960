#include "exchange_log.h"

#include "control_texts.h"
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
        return control_texts::register_number(reg);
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

std::string values_text(int first, const std::uint16_t *values, std::size_t count) {
    if (count > values_shown)
        return control_texts::registers_count(count);
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += (i ? ", " : "") + value_text(first + static_cast<int>(i), values[i]);
    return text;
}

using Bytes = std::vector<std::uint8_t>;

void put_word(Bytes &frame, std::uint16_t value) {
    frame.push_back(static_cast<std::uint8_t>(value >> 8));
    frame.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// A chunk's frame is 257 bytes: a digit table, not a formatted print per byte.
void append_hex(std::string &text, const std::uint8_t *bytes, std::size_t count) {
    static constexpr char digits[] = "0123456789ABCDEF";
    text.reserve(text.size() + count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
}

std::string hex(const Bytes &bytes) {
    std::string text;
    append_hex(text, bytes.data(), bytes.size());
    return text;
}

template <typename T> void keep_last(std::deque<T> &lines, std::size_t capacity) {
    while (lines.size() > capacity)
        lines.pop_front();
}

} // namespace

namespace {

std::string outcome_text(ExchangeOutcome outcome, int exception_code) {
    switch (outcome) {
    case ExchangeOutcome::answered:
        return control_texts::outcome_answered;
    case ExchangeOutcome::silent:
        return control_texts::outcome_silent;
    case ExchangeOutcome::bad_crc:
        return control_texts::outcome_bad_crc;
    case ExchangeOutcome::exception:
        return exception_text(exception_code);
    case ExchangeOutcome::out_of_step:
        return control_texts::outcome_out_of_step;
    case ExchangeOutcome::garbled:
        return control_texts::outcome_garbled;
    case ExchangeOutcome::collision:
        return control_texts::outcome_collision;
    case ExchangeOutcome::late:
        return control_texts::outcome_late;
    case ExchangeOutcome::echo_only:
        return control_texts::outcome_echo_only;
    case ExchangeOutcome::port_gone:
        return control_texts::outcome_port_gone;
    }
    return {};
}

const char *role_mark(ByteRole role) {
    switch (role) {
    case ByteRole::answer:
        return "";
    case ByteRole::echo:
        return control_texts::echo_mark;
    case ByteRole::noise:
        return control_texts::noise_mark;
    case ByteRole::dropped:
        return control_texts::dropped_mark;
    }
    return "";
}

// The bytes as they came, a run of echo, noise or dropped bytes marked as such: "эхо[32 03 …] 32 03 02 …".
void append_marked_hex(std::string &text, const std::uint8_t *bytes, const std::uint8_t *roles, std::size_t count) {
    for (std::size_t i = 0; i < count;) {
        const auto role = static_cast<ByteRole>(roles[i]);
        std::size_t end = i;
        while (end < count && static_cast<ByteRole>(roles[end]) == role)
            ++end;
        if (i > 0)
            text += ' ';
        if (role != ByteRole::answer)
            text += std::string(role_mark(role)) + '[';
        append_hex(text, bytes + i, end - i);
        if (role != ByteRole::answer)
            text += ']';
        i = end;
    }
}

} // namespace

LogEntry::LogEntry(const Exchange &e, std::chrono::system_clock::time_point at)
    : at_(at), value_count_(e.values.size()), address_(e.address), function_(e.function),
      first_register_(e.first_register), exception_code_(e.exception_code),
      round_trip_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(
                         e.answer_time ? std::chrono::duration_cast<Exchange::Clock::duration>(*e.answer_time)
                                       : e.ended - e.sent)
                         .count()),
      late_by_ms_(e.late_by.count()),
      outcome_(e.outcome), on_line_(!e.sent_bytes.empty()), failed_(e.outcome != ExchangeOutcome::answered),
      echo_doubt_(e.echo_doubt) {
    words_.reserve(e.values.size() + e.answer.size());
    words_.insert(words_.end(), e.values.begin(), e.values.end());
    words_.insert(words_.end(), e.answer.begin(), e.answer.end());
    if (!on_line_)
        return;
    noise_before_ = e.noise_before.size();
    request_ = e.sent_bytes.size();
    received_ = e.received_bytes.size();
    bytes_.reserve(noise_before_ + request_ + 2 * received_);
    bytes_.insert(bytes_.end(), e.noise_before.begin(), e.noise_before.end());
    bytes_.insert(bytes_.end(), e.sent_bytes.begin(), e.sent_bytes.end());
    bytes_.insert(bytes_.end(), e.received_bytes.begin(), e.received_bytes.end());
    for (std::size_t i = 0; i < received_; ++i) // a byte the link gave no role is the answer's
        bytes_.push_back(
            static_cast<std::uint8_t>(i < e.received_roles.size() ? e.received_roles[i] : ByteRole::answer));
}

LogEntry::LogEntry(std::string note, std::chrono::system_clock::time_point at)
    : at_(at), note_(std::move(note)), is_note_(true) {}

std::string LogEntry::describe_request() const {
    if (function_ == fn_read) {
        const std::size_t count = value_count_ == 0 ? 1 : values()[0];
        const std::string name = range_name(first_register_, count);
        if (outcome_ != ExchangeOutcome::answered && outcome_ != ExchangeOutcome::out_of_step)
            return name + " ?";
        return name + " = " + values_text(first_register_, answer(), answer_count());
    }
    return range_name(first_register_, value_count_) + " ← " + values_text(first_register_, values(), value_count_);
}

std::string LogEntry::text() const {
    if (is_note_)
        return wall_clock_text(at_) + "  " + note_;
    char head[32];
    std::snprintf(head, sizeof head, "  %d  %02X  ", address_, function_);
    std::string outcome = outcome_text(outcome_, exception_code_);
    if (outcome_ == ExchangeOutcome::late)
        outcome += control_texts::late_by(late_by_ms_);
    if (echo_doubt_)
        outcome += control_texts::echo_doubt_mark;
    return wall_clock_text(at_) + head + describe_request() + "  " + outcome + "  " + std::to_string(round_trip_ms_) +
           control_texts::milliseconds_unit;
}

std::vector<std::uint8_t> LogEntry::request_frame() const {
    Bytes frame{static_cast<std::uint8_t>(address_), static_cast<std::uint8_t>(function_)};
    put_word(frame, static_cast<std::uint16_t>(first_register_));
    if (function_ == fn_read || function_ == fn_write_single) {
        put_word(frame, value_count_ == 0 ? 0 : values()[0]);
    } else {
        put_word(frame, static_cast<std::uint16_t>(value_count_));
        frame.push_back(static_cast<std::uint8_t>(2 * value_count_));
        for (std::size_t i = 0; i < value_count_; ++i)
            put_word(frame, values()[i]);
    }
    append_rtu_crc(frame);
    return frame;
}

std::vector<std::uint8_t> LogEntry::answer_frame() const {
    Bytes frame{static_cast<std::uint8_t>(address_), static_cast<std::uint8_t>(function_)};
    if (outcome_ == ExchangeOutcome::exception) {
        frame[1] |= 0x80;
        frame.push_back(static_cast<std::uint8_t>(exception_code_));
    } else if (function_ == fn_read) {
        frame.push_back(static_cast<std::uint8_t>(2 * answer_count()));
        for (std::size_t i = 0; i < answer_count(); ++i)
            put_word(frame, answer()[i]);
    } else {
        put_word(frame, static_cast<std::uint16_t>(first_register_));
        put_word(frame, function_ == fn_write_single ? (value_count_ == 0 ? 0 : values()[0])
                                                     : static_cast<std::uint16_t>(value_count_));
    }
    append_rtu_crc(frame);
    return frame;
}

std::string LogEntry::hex() const {
    if (is_note_)
        return {};
    if (on_line_) {
        const std::uint8_t *noise = bytes_.data(), *request = noise + noise_before_, *received = request + request_;
        std::string text;
        if (noise_before_ > 0) {
            text += control_texts::noise_mark;
            text += '[';
            append_hex(text, noise, noise_before_);
            text += "] ";
        }
        append_hex(text, request, request_);
        if (received_ > 0) {
            text += " | ";
            append_marked_hex(text, received, received + received_, received_);
        }
        return text;
    }
    std::string text = tonalit::hex(request_frame());
    switch (outcome_) {
    case ExchangeOutcome::answered:
    case ExchangeOutcome::exception:
        return text + " | " + tonalit::hex(answer_frame());
    case ExchangeOutcome::silent:
        return text;
    default:
        return text + " | ?";
    }
}

LogLine log_line(const Exchange &e, std::chrono::steady_clock::time_point epoch,
                 std::chrono::system_clock::time_point wall_epoch) {
    return LogEntry(e, wall_epoch + std::chrono::duration_cast<std::chrono::system_clock::duration>(e.sent - epoch))
        .line();
}

std::string file_line(const LogLine &line) { return line.text + '\t' + line.hex; }

std::string adapter_note(const Link &link) {
    const std::optional<int> timer = link.adapter_latency_ms();
    if (!link.is_open() || !timer)
        return {};
    std::string text = control_texts::adapter_timer(*timer);
    switch (link.low_latency()) {
    case LowLatency::switched_on:
        text += control_texts::low_latency_switched_on;
        break;
    case LowLatency::already_on:
        text += control_texts::low_latency_already_on;
        break;
    case LowLatency::refused:
        text += control_texts::low_latency_refused;
        break;
    case LowLatency::unsupported:
        break;
    }
    return text;
}

ExchangeLog::ExchangeLog(std::chrono::steady_clock::time_point epoch)
    : epoch_(epoch),
      wall_epoch_(std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                         std::chrono::steady_clock::now() - epoch)) {}

// Only the file being written makes every line's text, on its writer's thread: the operator asked for it.
void ExchangeLog::note(const std::string &text) {
    auto entry = std::make_shared<const LogEntry>(text, std::chrono::system_clock::now());
    file_.write(entry);
    std::lock_guard<std::mutex> lock(mutex_);
    append_locked(std::move(entry));
}

void ExchangeLog::append_locked(std::shared_ptr<const LogEntry> entry) {
    new_lines_.push_back(entry);
    keep_last(new_lines_, capacity);
    lines_.push_back(std::move(entry));
    keep_last(lines_, capacity);
}

void ExchangeLog::record(const Exchange &exchange) {
    if (exchange.echo_found)
        note(control_texts::echo_note);
    const auto wall = [this](Exchange::Clock::time_point at) {
        return wall_epoch_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(at - epoch_);
    };
    const auto at = wall(exchange.sent);
    auto entry = std::make_shared<const LogEntry>(exchange, at);
    file_.write(entry);
    const bool good = exchange.outcome == ExchangeOutcome::answered;
    std::lock_guard<std::mutex> lock(mutex_);
    ++counters_.sent;
    ++(good ? counters_.good : counters_.failed);
    statistics_.record(exchange, wall(exchange.ended));
    history_.record(exchange, at);
    append_locked(std::move(entry));
}

LogEntries ExchangeLog::take_new() {
    std::deque<std::shared_ptr<const LogEntry>> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken.swap(new_lines_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::vector<LogLine> ExchangeLog::lines() const {
    LogEntries entries;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries.assign(lines_.begin(), lines_.end());
    }
    std::vector<LogLine> formatted;
    formatted.reserve(entries.size());
    for (const auto &entry : entries)
        formatted.push_back(entry->line());
    return formatted;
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

ExchangeLog::HistoryView ExchangeLog::history(std::uint64_t seen) const {
    HistoryView view;
    view.now = wall_epoch_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::steady_clock::now() - epoch_);
    std::lock_guard<std::mutex> lock(mutex_);
    view.revision = history_.revision();
    view.changed = view.revision != seen;
    if (view.changed)
        view.steps = history_.steps_until(view.now);
    return view;
}

void ExchangeLog::set_header(const LogHeader &header) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        header_ = header;
    }
    file_.set_header(header);
}

std::string ExchangeLog::header_line() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_header_line(header_, std::chrono::system_clock::now());
}

std::string ExchangeLog::start_file_in_folder(const std::string &folder) {
    LogHeader header;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        header = header_;
    }
    return file_.start_in_folder(folder, header);
}

std::string ExchangeLog::start_file_at(const std::string &path) {
    LogHeader header;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        header = header_;
    }
    return file_.start_at(path, header);
}

void ExchangeLog::stop_file() { file_.stop(); }

bool ExchangeLog::flush_file(std::chrono::milliseconds limit) { return file_.flush(limit); }

std::string ExchangeLog::file_path() const { return file_.state().path; }

LogWriterState ExchangeLog::file_state() const { return file_.state(); }

std::string ExchangeLog::take_file_error() { return file_.take_error(); }

} // namespace tonalit
