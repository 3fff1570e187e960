#pragma once
// The exchange log: every request the link sent and how it was answered, as lines, and the counters of
// requests sent, good answers and failed ones since the connect. The link's observer feeds it on the
// requesting thread; the window takes the new lines on a timer of its own, so neither waits long for the
// other (one short lock per line, and no formatting under it). The file, when one is written, has a writer of
// its own that neither thread ever waits on.

#include "line_history.h"
#include "line_statistics.h"
#include "link.h"
#include "log_file.h"
#include "log_writer.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tonalit {

struct LogLine {
    std::string text;    // time, address, function, registers and values by name, outcome, round trip
    std::string hex;     // the request's and the answer's frames
    bool failed = false; // an exchange that got no good answer
};

// One line of the log as it was recorded: an exchange kept as the link reported it, or a note. The device
// thread only copies the exchange; its text and bytes are made when a line is asked for (a row on screen, a
// save, the file being written), so the thousands of lines nobody looks at cost no formatting.
class LogEntry {
public:
    // An exchange sent at the wall-clock time `at`.
    LogEntry(const Exchange &exchange, std::chrono::system_clock::time_point at);
    // A line that is no exchange, noted at `at`.
    LogEntry(std::string note, std::chrono::system_clock::time_point at);

    bool failed() const { return failed_; }
    // The time, address, function, registers and values by name ("reg_cmd ← cmd_play (3)", "reg_volume = 12",
    // "reg_data..reg_data+119 ← 120 рег."), the outcome and the round trip; a note's time and text.
    std::string text() const;
    // The bytes in hex, request then what came back after " | ", as they crossed a serial line: a garbled
    // answer's too, and the adapter's echo, noise and drained bytes marked "эхо[…]", "шум[…]", "отброшено[…]"
    // (noise dropped before the request leads). Over TCP the library shows no raw bytes, so the RTU frames
    // are built from what was sent and decoded: exact for a good answer or an exception, "?" for an answer
    // that was garbled or not of this request, nothing for none. Empty for a note.
    std::string hex() const;
    LogLine line() const { return {text(), hex(), failed_}; }

private:
    std::string describe_request() const;
    std::vector<std::uint8_t> request_frame() const;
    std::vector<std::uint8_t> answer_frame() const;
    std::size_t answer_count() const { return words_.size() - value_count_; }
    const std::uint16_t *values() const { return words_.data(); }
    const std::uint16_t *answer() const { return words_.data() + value_count_; }

    std::chrono::system_clock::time_point at_;
    std::string note_;
    std::vector<std::uint16_t> words_; // the values sent, then the values of the answer
    std::vector<std::uint8_t> bytes_;  // noise before, the request, what came back, then a role per byte of it
    std::size_t value_count_ = 0;
    std::size_t noise_before_ = 0, request_ = 0, received_ = 0; // byte counts in bytes_
    int address_ = 0, function_ = 0, first_register_ = 0, exception_code_ = 0;
    long long round_trip_ms_ = 0; // an answer's time on the line where the link measured it, else the whole wait
    long long late_by_ms_ = 0;
    ExchangeOutcome outcome_ = ExchangeOutcome::answered;
    bool is_note_ = false, on_line_ = false, failed_ = false;
    bool echo_doubt_ = false; // a write taken on one copy that may have been the echo
};

using LogEntries = std::vector<std::shared_ptr<const LogEntry>>;

// A line as the CLI writes it: the time is the wall clock's, wall_epoch being what it read at epoch.
LogLine log_line(const Exchange &exchange, std::chrono::steady_clock::time_point epoch,
                 std::chrono::system_clock::time_point wall_epoch);
// A line as the saved and the written files have it: the text, a tab, the bytes.
std::string file_line(const LogLine &line);
// What the log notes of an open link's USB adapter at connect: its latency timer and the driver's low-latency
// mode; empty where the system exposes no timer (a built-in port, a pseudo-terminal, a gateway).
std::string adapter_note(const Link &link);

struct ExchangeCounters {
    std::uint64_t sent = 0, good = 0, failed = 0;
};

class ExchangeLog {
public:
    static constexpr std::size_t capacity = 10000; // lines kept; older ones go

    explicit ExchangeLog(std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now());

    // Any thread: the link's observer. The exchange that found the adapter's echo is preceded by
    // control_texts::echo_note.
    void record(const Exchange &exchange);
    // Any thread: a line that is no exchange (what the connect found of the adapter); counted nowhere.
    void note(const std::string &text);
    // The lines recorded since the last call (the last capacity of them).
    LogEntries take_new();
    // Every line kept, oldest first, formatted (outside the lock).
    std::vector<LogLine> lines() const;
    void clear();

    ExchangeCounters counters() const;
    // The counters and the line statistics start again (a connect).
    void reset_counters();
    LineStatistics statistics() const;

    // The line's last minutes for the chart: now on the lines' clock, and the steps until it, unless the
    // history's revision is still `seen` (then changed is false and steps empty: nothing new to draw).
    struct HistoryView {
        std::chrono::system_clock::time_point now;
        std::uint64_t revision = 0;
        bool changed = false;
        std::vector<LineStep> steps;
    };
    HistoryView history(std::uint64_t seen) const;

    // What the files' first line says; the port and speed of each connect.
    void set_header(const LogHeader &header);
    std::string header_line() const;
    // Writing every line to a file as it is made (see LogFile and LogWriter); the start returns why it could
    // not begin, empty when it did. The window's thread starts and stops it while the device thread records.
    std::string start_file_in_folder(const std::string &folder);
    std::string start_file_at(const std::string &path);
    // The lines recorded up to now are still written, then the file closes.
    void stop_file();
    // Waits at most limit for the lines recorded up to now to reach the file (see LogWriter::flush).
    bool flush_file(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // The file written to, empty when none is.
    std::string file_path() const;
    // How the writing goes: the file, a stalled write, the lines that never reached it.
    LogWriterState file_state() const;
    // Why the writing stopped by itself (the disk full, the file gone), once; empty otherwise.
    std::string take_file_error();

private:
    void append_locked(std::shared_ptr<const LogEntry> entry);

    std::chrono::steady_clock::time_point epoch_;
    std::chrono::system_clock::time_point wall_epoch_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<const LogEntry>> lines_;
    std::deque<std::shared_ptr<const LogEntry>> new_lines_;
    ExchangeCounters counters_;
    LineStatistics statistics_;
    LineHistory history_;
    LogHeader header_; // under mutex_
    // Last, so that its writer is given its lines before the rest goes.
    LogWriter file_;
};

} // namespace tonalit
