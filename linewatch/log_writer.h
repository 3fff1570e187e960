#pragma once
// The exchange log's file written on a thread of its own. The device thread hands each line over and goes on;
// the window asks how the writing goes; neither ever waits on the disk. A write that fails ends the writing
// and says why. A disk that stalls (a hung network mount, a pulled stick) holds the writer alone: the lines
// meanwhile wait in a bounded queue, and those that find it full are counted, noted in the file when the
// writing goes on, and shown to the operator.

#include "log_file.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tonalit {

class LogEntry;

struct LogWriterState {
    std::string path;            // the file written to; empty when none
    bool stalled = false;        // a write has gone on for longer than LogWriter::stall_limit
    std::uint64_t unwritten = 0; // lines that never reached the file: the queue was full, or the writing failed
};

class LogWriter {
public:
    static constexpr std::size_t queue_limit = 10000; // the lines that wait for a slow disk
    static constexpr std::chrono::milliseconds stall_limit{1000};
    // How long the end of the program gives the writer to write what waits.
    static constexpr std::chrono::milliseconds close_wait{500};

    LogWriter() = default;
    // Waits close_wait at most for the lines handed over; a writer held by the disk is left to end by itself.
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    // Opens the file (see LogFile; the open never waits for a pipe's reader) on the calling thread and starts
    // the writer; returns the operator's text of why it could not begin, empty when it did.
    std::string start_in_folder(const std::string &folder, const LogHeader &header);
    std::string start_at(const std::string &path, const LogHeader &header);
    // Any thread: the line goes to the file in its turn; formatted by the writer.
    void write(std::shared_ptr<const LogEntry> entry);
    // The parts to come begin with this header, and it is written now as a line of its own.
    void set_header(const LogHeader &header);
    // The writing ends: the lines handed over are still written, by the writer, and then the file closes.
    void stop();
    // Waits at most limit until every line handed over has been written or the writing has failed (the file
    // stopped last, when none is written now); whether it has. For a reader of the file that must see the lines
    // (a test, a benchmark), never for the window.
    bool flush(std::chrono::milliseconds limit);

    bool active() const;
    LogWriterState state() const;
    // Why the writing stopped by itself (the disk full, the file gone), once; empty otherwise.
    std::string take_error();

private:
    struct Channel;
    std::shared_ptr<Channel> current() const;
    std::string begin(std::shared_ptr<Channel> channel, const std::string &refusal);

    mutable std::mutex mutex_; // guards channel_ only, never held while a file is touched
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<Channel> stopped_; // the one stopped last, for flush
};

} // namespace tonalit
