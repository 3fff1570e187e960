#include "upload.h"

#include "control_texts.h"
#include "file_open.h"
#include "modbus_exception.h"
#include "number_text.h"
#include "registers.h"
#include "slots_texts.h"
#include "word_order.h"

#include <array>
#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace tonalit {

namespace {

namespace texts = slots_texts;

// The file being sent, read by handle; closed at the latest when the upload ends.
class SourceFile {
public:
    // Only a regular file is sent: a directory has no bytes, and a pipe has no size and would block the
    // open until a writer came, which open_for_reading prevents.
    explicit SourceFile(const std::string &path) : fd_(open_for_reading(path)) {
        struct stat info {};
        if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)))
            close();
    }
    ~SourceFile() { close(); }
    SourceFile(const SourceFile &) = delete;
    SourceFile &operator=(const SourceFile &) = delete;

    // The size found by seeking to the end and back to the start; -1 when not open or not seekable.
    std::int64_t size() {
        if (fd_ < 0)
            return -1;
        const off_t end = ::lseek(fd_, 0, SEEK_END);
        if (end < 0 || ::lseek(fd_, 0, SEEK_SET) != 0)
            return -1;
        return end;
    }

    // Up to max bytes: the count read, 0 at the end of the file, -1 on a read error.
    int read(std::uint8_t *buffer, int max) {
        ssize_t got;
        do
            got = ::read(fd_, buffer, static_cast<std::size_t>(max));
        while (got < 0 && errno == EINTR);
        return static_cast<int>(got);
    }

    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Each sequence writes the command only when its parameters were answered (send_command). An erase or a
// commit whose code went unanswered may not have been carried out and leaves the slot as it was, which a size
// check cannot tell from the new file when the old one had the same size: CommandSent::code_answered notes it.
CommandSent write_erase(Link &link, int slot, std::uint32_t size) {
    const SizeHalves halves = size_halves(size);
    return send_command(link,
                        link.write_register(reg_data, erase_mode) &&
                            link.write_register(reg_data + 1, static_cast<std::uint16_t>(slot)) &&
                            link.write_register(reg_data + 2, halves.high) &&
                            link.write_register(reg_data + 3, halves.low),
                        cmd_erase);
}

WaitOutcome send_chunk(Link &link, const std::uint8_t *bytes, int n, WaitBounds bounds) {
    std::array<std::uint16_t, chunk_max_registers> registers{};
    const int count = pack_chunk(bytes, n, registers.data());
    const CommandSent sent = send_command(link,
                                          link.write_registers(reg_data, count, registers.data()) &&
                                              link.write_register(reg_arg, static_cast<std::uint16_t>(n)),
                                          cmd_chunk);
    return sent.outcome == WaitOutcome::idle ? wait_idle_blocking(link, bounds) : sent.outcome;
}

CommandSent write_commit(Link &link, int slot, std::uint32_t size) {
    const SizeHalves halves = size_halves(size);
    return send_command(link,
                        link.write_register(reg_data, halves.high) && link.write_register(reg_data + 1, halves.low) &&
                            link.write_register(reg_arg, static_cast<std::uint16_t>(slot)),
                        cmd_commit);
}

// The end of an upload whose device traffic stopped where it was: the reason told once, the summary of
// what was sent, and no refresh. A link closed under it (a disconnect) is told with the bytes sent, for the slot
// then holds an erased, uncommitted part; a window that closes shows no box.
UploadResult abandon(PanelState &state, UploadView &view, UploadResult result, WaitOutcome outcome,
                     std::uint32_t elapsed_ms) {
    result.outcome = outcome;
    result.end = outcome == WaitOutcome::closed ? UploadEnd::closed : UploadEnd::unresponsive;
    if (device_unresponsive(outcome))
        view.show_message(describe(outcome, state.link), control_texts::error_caption);
    else
        view.show_message(texts::cut_by_disconnect(result.bytes_sent, result.file_size), texts::upload_caption);
    view.set_rate_text(summary_text(result.bytes_sent, elapsed_ms));
    state.stop_requested = false;
    return result;
}

// The regular end: the summary, the stop flag cleared and the slot list rebuilt. Then an upload whose chunks a
// cancel stopped is told as such; one that sent the whole file has the slot's reported size compared with the
// file's. A cancel in the final refresh only ends that slot's wait, and its report is not a size.
UploadResult finish(PanelState &state, int slot, UploadView &view, SlotListView &list, const Pump &pump,
                    UploadResult result, std::uint32_t elapsed_ms, bool commands_answered = true) {
    view.set_rate_text(summary_text(result.bytes_sent, elapsed_ms));
    state.stop_requested = false;
    const RefreshResult refreshed = refresh(state, list, pump);
    result.refreshed = refreshed.ran;
    if (result.end != UploadEnd::finished || slot < 0 || slot >= slot_count)
        return result;
    if (result.cancelled) {
        view.show_message(texts::cancelled(slot, result.bytes_sent, result.file_size), texts::upload_caption);
        return result;
    }
    const auto &reported = refreshed.sizes[static_cast<std::size_t>(slot)];
    if (!reported || (!commands_answered && *reported == static_cast<std::uint32_t>(result.file_size))) {
        result.verification = Verification::unverified;
        view.show_message(texts::unverified, control_texts::error_caption);
    } else if (*reported == static_cast<std::uint32_t>(result.file_size)) {
        result.verification = Verification::matched;
    } else {
        result.verification = Verification::mismatched; // told by the offer to send the file again
    }
    return result;
}

// What the chunk loop did.
struct Sending {
    WaitOutcome outcome = WaitOutcome::idle; // other than idle: the device traffic stopped there
    std::int32_t bytes_sent = 0;
    bool read_error = false;
    bool cancelled = false; // a cancel ended the loop before the file's end
};

// The chunks, each acknowledged before the next; the rate and the progress after each. A cancel is taken after
// the chunk in flight. The file is closed at the end.
Sending send_chunks(PanelState &state, SourceFile &file, std::uint32_t size, UploadView &view, const Pump &pump,
                    const TickClock &clock) {
    Sending sending;
    std::array<std::uint8_t, chunk_max_bytes> chunk{};
    while (true) {
        const int n = file.read(chunk.data(), chunk_max_bytes);
        if (n < 0) {
            sending.read_error = true;
            view.show_message(texts::read_error, control_texts::error_caption);
            break;
        }
        if (n == 0)
            break;
        const std::uint32_t t0 = clock();
        sending.outcome = send_chunk(state.link, chunk.data(), n, state.bounds.chunk);
        if (sending.outcome != WaitOutcome::idle)
            return sending;
        const std::uint32_t t1 = clock();
        sending.bytes_sent += n;
        state.speed_acc = updated_speed_acc(state.speed_acc, n, tick_difference(t1, t0));
        view.set_rate_text(rate_text(state.speed_acc));
        view.set_progress(sending.bytes_sent);
        pump_once(pump);
        if (!state.link.is_open()) {
            sending.outcome = WaitOutcome::closed;
            return sending;
        }
        if (state.stop_requested) {
            sending.cancelled = static_cast<std::uint32_t>(sending.bytes_sent) < size;
            break;
        }
    }
    view.set_progress(sending.bytes_sent);
    pump_once(pump);
    file.close();
    if (!state.link.is_open())
        sending.outcome = WaitOutcome::closed;
    return sending;
}

UploadResult send_file(PanelState &state, const std::string &path, int slot, UploadView &view, SlotListView &list,
                       const Pump &pump, const TickClock &clock);

} // namespace

std::string upload_file_refusal(const std::string &path) {
    SourceFile file(path);
    const std::int64_t size = file.size();
    if (size < 0)
        return texts::open_failed;
    return size >= upload_size_limit ? texts::too_large : "";
}

std::int32_t updated_speed_acc(std::int32_t speed_acc, int n, std::int32_t d_ms) {
    if (d_ms <= 0)
        return speed_acc;
    return speed_acc - speed_acc / 16 + n * 1000 / d_ms;
}

std::string rate_text(std::int32_t speed_acc) { return std::to_string(speed_acc / 16) + " b/s"; }

std::string summary_text(std::int32_t bytes_sent, std::uint32_t elapsed_ms) {
    const float seconds = static_cast<float>(elapsed_ms * 0.001);
    // The quotient is taken in double: 12345 bytes over 12.345000267f seconds must truncate to 999.
    const std::int64_t rate = seconds > 0 ? static_cast<std::int64_t>(bytes_sent / static_cast<double>(seconds)) : 0;
    return std::to_string(static_cast<std::int64_t>(seconds)) + "c [" + std::to_string(rate) + " b/s]";
}

std::int32_t tick_difference(std::uint32_t later, std::uint32_t earlier) {
    return static_cast<std::int32_t>(later - earlier);
}

UploadResult upload(PanelState &state, const std::string &path, int slot, UploadView &view, SlotListView &list,
                    const Pump &pump, const TickClock &clock) {
    if (!can_start(state)) {
        UploadResult result;
        result.end = UploadEnd::not_started;
        return result;
    }
    for (int attempt = 1;; ++attempt) {
        UploadResult result = send_file(state, path, slot, view, list, pump, clock);
        result.attempts = attempt;
        if (result.verification != Verification::mismatched || !state.link.is_open() ||
            !view.ask_yes_no(texts::incomplete, control_texts::error_caption))
            return result;
    }
}

namespace {

// One send of the file: open, erase, chunks, commit, then the summary and the check of the slot's size.
UploadResult send_file(PanelState &state, const std::string &path, int slot, UploadView &view, SlotListView &list,
                       const Pump &pump, const TickClock &clock) {
    // A cancel left over from the last send's refresh must not cut this one short; one pressed for this send
    // before it began is taken in at its first check point, and then nothing is written.
    state.stop_requested = false;
    view.begin_send();
    pump_once(pump);
    UploadResult result;
    if (state.stop_requested) {
        state.stop_requested = false;
        result.cancelled = result.cancelled_before_start = true;
        view.set_rate_text(summary_text(0, 0));
        view.show_message(texts::cancelled_unchanged(slot), texts::upload_caption);
        return result;
    }
    if (!state.link.is_open()) { // left (a disconnect, the window closing) before anything was sent
        result.end = UploadEnd::closed;
        result.outcome = WaitOutcome::closed;
        view.show_message(texts::not_started_closed(slot), texts::upload_caption);
        return result;
    }
    SourceFile file(path);
    result.file_size = file.size();
    if (result.file_size < 0 || result.file_size >= upload_size_limit) {
        result.end = result.file_size < 0 ? UploadEnd::open_failed : UploadEnd::too_large;
        view.show_message(result.file_size < 0 ? texts::open_failed : texts::too_large, control_texts::error_caption);
        return finish(state, slot, view, list, pump, result, 0);
    }
    const auto size = static_cast<std::uint32_t>(result.file_size);
    view.set_progress_max(static_cast<int>(size));

    const CommandSent erase = write_erase(state.link, slot, size);
    view.set_caption(texts::erase_caption);
    WaitOutcome waited = erase.outcome;
    if (waited == WaitOutcome::idle)
        waited = wait_idle_pumped(state.link, pump, state.bounds.erase);
    if (waited != WaitOutcome::idle)
        return abandon(state, view, result, waited, 0); // nothing was sent yet, so there is no time base

    view.set_caption(texts::sending_caption);
    const std::uint32_t start = clock();
    const Sending sending = send_chunks(state, file, size, view, pump, clock);
    result.bytes_sent = sending.bytes_sent;
    result.read_error = sending.read_error;
    result.cancelled = sending.cancelled;
    if (sending.outcome != WaitOutcome::idle)
        return abandon(state, view, result, sending.outcome, clock() - start);

    // The commit names the whole file's size, also after a cancel or a read error.
    const CommandSent commit = write_commit(state.link, slot, size);
    waited = commit.outcome;
    if (waited == WaitOutcome::idle)
        waited = wait_idle_pumped_stop(state.link, state.stop_requested, pump, state.bounds.commit);
    if (waited != WaitOutcome::idle && waited != WaitOutcome::stopped)
        return abandon(state, view, result, waited, clock() - start);
    result.outcome = waited;
    return finish(state, slot, view, list, pump, result, clock() - start, erase.code_answered && commit.code_answered);
}

} // namespace

} // namespace tonalit
