#include "upload.h"

#include "number_text.h"
#include "registers.h"
#include "word_order.h"

#include <array>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tonalit {

namespace {

const char *const open_failed_text = "Не могу открыть файл.";
const char *const too_large_text = "Файл слишком большой.";
const char *const read_error_text = "Ошибка чтения файла.";
const char *const incomplete_text = "Файл загружен не полностью.";
const char *const unverified_text = "Не удалось проверить загрузку.";
const char *const upload_caption = "Загрузка";
const char *const erase_caption = "Erase flash...";
const char *const sending_caption = "Uploading file...";

// The file being sent, read by handle; closed at the latest when the upload ends.
class SourceFile {
public:
    // Only a regular file is sent: a directory has no bytes, and a pipe has no size and would block the
    // open until a writer came, which O_NONBLOCK prevents.
    explicit SourceFile(const std::string &path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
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

// A command's parameters that did not reach the device even after their repeats: the command is not sent,
// for it would act on what the registers held before.
WaitOutcome failed_write(const Link &link) { return link.is_open() ? WaitOutcome::silent : WaitOutcome::closed; }

// Each sequence writes the command only when its parameters were answered. A command whose answer did not
// come is not sent again: the device may have carried it out, and the wait and the final size check tell.
// An erase or a commit that may not have been carried out leaves the slot as it was, which a size check
// cannot tell from the new file when the old one had the same size: `answered` notes it.
WaitOutcome write_erase(Link &link, int slot, std::uint32_t size, bool &answered) {
    const SizeHalves halves = size_halves(size);
    if (!link.write_register(reg_data, erase_mode) ||
        !link.write_register(reg_data + 1, static_cast<std::uint16_t>(slot)) ||
        !link.write_register(reg_data + 2, halves.high) || !link.write_register(reg_data + 3, halves.low))
        return failed_write(link);
    answered = link.write_register(reg_cmd, cmd_erase) && answered;
    return WaitOutcome::idle;
}

WaitOutcome send_chunk(Link &link, const std::uint8_t *bytes, int n, WaitBounds bounds) {
    std::array<std::uint16_t, chunk_max_registers> registers{};
    const int count = pack_chunk(bytes, n, registers.data());
    if (!link.write_registers(reg_data, count, registers.data()) ||
        !link.write_register(reg_arg, static_cast<std::uint16_t>(n)))
        return failed_write(link);
    link.write_register(reg_cmd, cmd_chunk);
    return wait_idle_blocking(link, bounds);
}

WaitOutcome write_commit(Link &link, int slot, std::uint32_t size, bool &answered) {
    const SizeHalves halves = size_halves(size);
    if (!link.write_register(reg_data, halves.high) || !link.write_register(reg_data + 1, halves.low) ||
        !link.write_register(reg_arg, static_cast<std::uint16_t>(slot)))
        return failed_write(link);
    answered = link.write_register(reg_cmd, cmd_commit) && answered;
    return WaitOutcome::idle;
}

std::string sent_of(std::int32_t sent, std::int64_t size) {
    return grouped_number(sent) + " из " + grouped_number(size) + " байт.";
}

// The end of an upload whose device traffic stopped where it was: the reason told once, the summary of
// what was sent, and no refresh.
UploadResult &abandon(PanelState &state, UploadView &view, UploadResult &result, WaitOutcome outcome,
                      std::uint32_t elapsed_ms) {
    result.outcome = outcome;
    result.end = outcome == WaitOutcome::closed ? UploadEnd::closed : UploadEnd::unresponsive;
    if (device_unresponsive(outcome))
        view.show_message(describe(outcome, state.link), error_caption);
    else
        view.show_message("Загрузка прервана: соединение закрыто, отправлено " +
                              sent_of(result.bytes_sent, result.file_size),
                          upload_caption);
    view.set_rate_text(summary_text(result.bytes_sent, elapsed_ms));
    state.stop_requested = false;
    return result;
}

// The regular end: the summary, the stop flag cleared and the slot list rebuilt. Then a cancelled upload is
// told as such; one that ran to its commit has the slot's reported size compared with the file's.
UploadResult &finish(PanelState &state, int slot, UploadView &view, SlotListView &list, const Pump &pump,
                     UploadResult &result, std::uint32_t elapsed_ms, bool commands_answered = true) {
    view.set_rate_text(summary_text(result.bytes_sent, elapsed_ms));
    state.stop_requested = false;
    const bool cut_short = result.cancelled; // a cancel in the final refresh only ends that refresh's wait
    const RefreshResult refreshed = run_refresh(state, list, pump);
    result.refreshed = refreshed.ran;
    if (result.end != UploadEnd::finished || slot < 0 || slot >= slot_count)
        return result;
    if (cut_short) {
        view.show_message("Загрузка отменена: в слоте " + std::to_string(slot) + " сохранено " +
                              sent_of(result.bytes_sent, result.file_size),
                          upload_caption);
        return result;
    }
    const auto &reported = refreshed.sizes[static_cast<std::size_t>(slot)];
    if (!reported || (!commands_answered && *reported == static_cast<std::uint32_t>(result.file_size))) {
        result.verification = Verification::unverified;
        view.show_message(unverified_text, error_caption);
    } else if (*reported == static_cast<std::uint32_t>(result.file_size)) {
        result.verification = Verification::matched;
    } else {
        result.verification = Verification::mismatched; // told by the offer to send the file again
    }
    return result;
}

UploadResult send_file(PanelState &state, const std::string &path, int slot, UploadView &view, SlotListView &list,
                       const Pump &pump, const TickClock &clock);

} // namespace

std::string upload_file_refusal(const std::string &path) {
    SourceFile file(path);
    const std::int64_t size = file.size();
    if (size < 0)
        return open_failed_text;
    return size >= upload_size_limit ? too_large_text : "";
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
    OperationScope running(state);
    for (int attempt = 1;; ++attempt) {
        UploadResult result = send_file(state, path, slot, view, list, pump, clock);
        result.attempts = attempt;
        if (result.verification != Verification::mismatched || !state.link.is_open() ||
            !view.ask_yes_no(incomplete_text, error_caption))
            return result;
    }
}

namespace {

// One send of the file, from its open to the check of the slot's size.
UploadResult send_file(PanelState &state, const std::string &path, int slot, UploadView &view, SlotListView &list,
                       const Pump &pump, const TickClock &clock) {
    UploadResult result;
    // A cancel left over from the last upload's refresh must not cut this one short.
    state.stop_requested = false;
    // The dialog's cancel can run only inside a pump; noting it there also covers the final refresh.
    const Pump watched_pump = [&] {
        if (pump)
            pump();
        result.cancelled = result.cancelled || state.stop_requested;
    };

    SourceFile file(path);
    result.file_size = file.size();
    if (result.file_size < 0) {
        result.end = UploadEnd::open_failed;
        view.show_message(open_failed_text, error_caption);
        return finish(state, slot, view, list, watched_pump, result, 0);
    }
    if (result.file_size >= upload_size_limit) {
        result.end = UploadEnd::too_large;
        view.show_message(too_large_text, error_caption);
        return finish(state, slot, view, list, watched_pump, result, 0);
    }
    const auto size = static_cast<std::uint32_t>(result.file_size);
    view.set_progress_max(static_cast<int>(size));

    bool commands_answered = true; // the erase and the commit
    WaitOutcome waited = write_erase(state.link, slot, size, commands_answered);
    view.set_caption(erase_caption);
    if (waited == WaitOutcome::idle)
        waited = wait_idle_pumped(state.link, watched_pump, state.bounds.erase);
    if (waited != WaitOutcome::idle)
        return abandon(state, view, result, waited, 0); // nothing was sent yet, so there is no time base

    view.set_caption(sending_caption);
    const std::uint32_t start = clock();
    std::array<std::uint8_t, chunk_max_bytes> chunk{};
    while (true) {
        const int n = file.read(chunk.data(), chunk_max_bytes);
        if (n < 0) {
            result.read_error = true;
            view.show_message(read_error_text, error_caption);
            break;
        }
        if (n == 0)
            break;
        const std::uint32_t t0 = clock();
        waited = send_chunk(state.link, chunk.data(), n, state.bounds.chunk);
        if (waited != WaitOutcome::idle)
            return abandon(state, view, result, waited, clock() - start);
        const std::uint32_t t1 = clock();
        result.bytes_sent += n;
        state.speed_acc = updated_speed_acc(state.speed_acc, n, tick_difference(t1, t0));
        view.set_rate_text(rate_text(state.speed_acc));
        view.set_progress(result.bytes_sent);
        watched_pump();
        if (!state.link.is_open())
            return abandon(state, view, result, WaitOutcome::closed, clock() - start);
        if (state.stop_requested)
            break;
    }
    view.set_progress(result.bytes_sent);
    watched_pump();
    file.close();
    if (!state.link.is_open())
        return abandon(state, view, result, WaitOutcome::closed, clock() - start);

    // The commit names the whole file's size, also after a cancel or a read error.
    waited = write_commit(state.link, slot, size, commands_answered);
    if (waited == WaitOutcome::idle)
        waited = wait_idle_pumped_stop(state.link, state.stop_requested, watched_pump, state.bounds.commit);
    if (waited != WaitOutcome::idle && waited != WaitOutcome::stopped)
        return abandon(state, view, result, waited, clock() - start);
    result.outcome = waited;
    return finish(state, slot, view, list, watched_pump, result, clock() - start, commands_answered);
}

} // namespace

} // namespace tonalit
