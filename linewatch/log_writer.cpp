#include "log_writer.h"

#include "control_texts.h"
#include "exchange_log.h"

#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

namespace tonalit {

// One file's writing, shared by the writer thread and the LogWriter that started it: a stopped or stalled
// writer keeps its channel after the LogWriter has gone on to another file or away.
struct LogWriter::Channel {
    struct Item {
        std::shared_ptr<const LogEntry> entry; // or else text
        std::string text;
        std::optional<LogHeader> header; // set before text is written
    };

    std::mutex mutex;
    std::condition_variable wake;    // a line came, or the writing ends
    std::condition_variable settled; // the queue ran empty with no write in flight, or the writer ended
    std::deque<Item> queue;
    std::uint64_t unsaid = 0; // lines dropped since the file last said so
    std::uint64_t unwritten = 0;
    std::optional<std::chrono::steady_clock::time_point> writing_since;
    std::string path;
    std::string error;
    bool error_taken = false;
    bool stopping = false;
    bool failed = false;
    bool ended = false;
    LogFile file; // the writer thread's once it runs

    void push(Item item) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping || failed)
                return;
            if (queue.size() >= queue_limit) {
                ++unsaid;
                ++unwritten;
                return;
            }
            queue.push_back(std::move(item));
        }
        wake.notify_one();
    }

    void run() {
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            wake.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                break;
            Item item = std::move(queue.front());
            queue.pop_front();
            const std::uint64_t gap = std::exchange(unsaid, 0);
            writing_since = std::chrono::steady_clock::now();
            lock.unlock();
            if (gap > 0)
                file.write_line(control_texts::log_lines_unwritten(gap));
            if (item.header)
                file.set_header(*item.header);
            file.write_line(item.entry ? file_line(item.entry->line()) : item.text);
            lock.lock();
            writing_since.reset();
            if (!file.active()) {
                failed = true;
                error = file.error();
                unwritten += 1 + queue.size();
                queue.clear();
                break;
            }
            path = file.path();
            if (queue.empty())
                settled.notify_all();
        }
        lock.unlock();
        file.stop();
        lock.lock();
        ended = true;
        settled.notify_all();
    }
};

LogWriter::~LogWriter() {
    stop();
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        channel.swap(stopped_);
    }
    if (!channel)
        return;
    std::unique_lock<std::mutex> lock(channel->mutex);
    channel->settled.wait_for(lock, close_wait, [&] { return channel->ended; });
}

std::shared_ptr<LogWriter::Channel> LogWriter::current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return channel_;
}

std::string LogWriter::begin(std::shared_ptr<Channel> channel, const std::string &refusal) {
    if (!refusal.empty())
        return refusal;
    channel->path = channel->file.path();
    std::thread([channel] { channel->run(); }).detach();
    std::lock_guard<std::mutex> lock(mutex_);
    channel_ = std::move(channel);
    return {};
}

std::string LogWriter::start_in_folder(const std::string &folder, const LogHeader &header) {
    stop();
    auto channel = std::make_shared<Channel>();
    const std::string refusal = channel->file.start_in_folder(folder, header);
    return begin(std::move(channel), refusal);
}

std::string LogWriter::start_at(const std::string &path, const LogHeader &header) {
    stop();
    auto channel = std::make_shared<Channel>();
    const std::string refusal = channel->file.start_at(path, header);
    return begin(std::move(channel), refusal);
}

void LogWriter::write(std::shared_ptr<const LogEntry> entry) {
    if (const std::shared_ptr<Channel> channel = current())
        channel->push({std::move(entry), {}, {}});
}

void LogWriter::set_header(const LogHeader &header) {
    if (const std::shared_ptr<Channel> channel = current())
        channel->push({nullptr, log_header_line(header, std::chrono::system_clock::now()), header});
}

void LogWriter::stop() {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        channel.swap(channel_);
    }
    if (!channel)
        return;
    {
        std::lock_guard<std::mutex> lock(channel->mutex);
        channel->stopping = true;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = channel;
    }
    channel->wake.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds limit) {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        channel = channel_ ? channel_ : stopped_;
    }
    if (!channel)
        return true;
    std::unique_lock<std::mutex> lock(channel->mutex);
    return channel->settled.wait_for(
        lock, limit, [&] { return channel->ended || (channel->queue.empty() && !channel->writing_since); });
}

bool LogWriter::active() const {
    const std::shared_ptr<Channel> channel = current();
    if (!channel)
        return false;
    std::lock_guard<std::mutex> lock(channel->mutex);
    return !channel->failed;
}

LogWriterState LogWriter::state() const {
    LogWriterState state;
    const std::shared_ptr<Channel> channel = current();
    if (!channel)
        return state;
    std::lock_guard<std::mutex> lock(channel->mutex);
    if (!channel->failed)
        state.path = channel->path;
    state.stalled = channel->writing_since && std::chrono::steady_clock::now() - *channel->writing_since > stall_limit;
    state.unwritten = channel->unwritten;
    return state;
}

std::string LogWriter::take_error() {
    const std::shared_ptr<Channel> channel = current();
    if (!channel)
        return {};
    std::lock_guard<std::mutex> lock(channel->mutex);
    if (!channel->failed || channel->error_taken)
        return {};
    channel->error_taken = true;
    return channel->error;
}

} // namespace tonalit
