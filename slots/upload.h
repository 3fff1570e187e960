#pragma once
// The upload of a file into a slot: erase, the chunks, commit, the smoothed rate, the summary and the
// refresh of the slot list that ends it.

#include "handshake.h"
#include "panel_state.h"
#include "slot_list.h"
#include "tick_clock.h"

#include <cstdint>
#include <string>

namespace tonalit {

// What the upload shows; the window (its progress dialog and bottom bar) implements it, a test fakes it.
struct UploadView {
    virtual ~UploadView() = default;
    virtual void set_caption(const std::string &caption) = 0; // the progress dialog's caption
    virtual void set_progress_max(int bytes) = 0;
    virtual void set_progress(int bytes) = 0;
    virtual void set_rate_text(const std::string &text) = 0; // Label3: the rate while sending, then the summary
    virtual void show_message(const std::string &text, const std::string &caption) = 0; // modal, no icon
    // A modal question with the answers Да and Нет, no icon: true for Да.
    virtual bool ask_yes_no(const std::string &text, const std::string &caption) = 0;
    // A send of the file begins, the first and each one the operator asked for: the progress dialog is shown
    // and its cancel is taken from here on.
    virtual void begin_send() {}
};

enum class UploadEnd {
    finished,     // the commit was sent and its wait ended, on idle or on a cancel
    open_failed,  // the file could not be opened or sized; no register was written
    too_large,    // the file is upload_size_limit bytes or more; no register was written
    unresponsive, // the device went silent, stayed busy or left a write unanswered; nothing more was sent and the
                  // list was not refreshed
    closed,       // the link was closed during the upload; nothing more was sent
    not_started,  // no link; nothing was done or shown
};

enum class Verification {
    not_checked, // not run to its commit, or cancelled
    matched,     // the slot reports the file's size
    mismatched,  // the slot reports another size; the operator was told and did not send the file again
    unverified,  // the slot's size could not be read back, or matched while the erase or the commit went
                 // unanswered (the slot may hold an earlier file of that size); the operator was told
};

struct UploadResult {
    UploadEnd end = UploadEnd::finished;
    WaitOutcome outcome = WaitOutcome::idle; // how the last wait of the upload itself ended
    std::int64_t file_size = -1;             // -1 when the file could not be opened or sized
    std::int32_t bytes_sent = 0;             // the bytes of every chunk the device acknowledged
    bool cancelled = false;                  // a cancel ended the chunks before the file's end, or came first
    bool cancelled_before_start = false;     // the cancel came before the send's first write: nothing was sent
    int attempts = 1;                        // sends of the file: the first and each the operator asked for
    bool read_error = false;                 // the file could not be read to its end
    bool refreshed = false;                  // the slot list was rebuilt at the end
    Verification verification = Verification::not_checked;
};

// The size a signed 32-bit byte count cannot hold: such files are refused.
constexpr std::int64_t upload_size_limit = std::int64_t{1} << 31;

// Why a file cannot be uploaded, as upload() would tell the operator: "Не могу открыть файл." when it cannot be
// opened as a regular file or sized, "Файл слишком большой." at upload_size_limit or more; empty when it can.
std::string upload_file_refusal(const std::string &path);

// One chunk's step of the smoothed rate: speed_acc - speed_acc/16 + n*1000/d when d > 0, else unchanged.
std::int32_t updated_speed_acc(std::int32_t speed_acc, int n, std::int32_t d_ms);
// Label3 while sending: speed_acc/16 followed by " b/s".
std::string rate_text(std::int32_t speed_acc);
// Label3 at the end: whole seconds, "c [", bytes per second truncated, " b/s]"; the rate is 0 when no time passed.
std::string summary_text(std::int32_t bytes_sent, std::uint32_t elapsed_ms);
// The difference of two tick counts, taken in 32-bit arithmetic and read as signed, so a wrap is harmless.
std::int32_t tick_difference(std::uint32_t later, std::uint32_t earlier);

// Button5's work once the window has the file's path, the slot and a link, and shows the progress dialog:
// sends the file into the slot, shows the summary and rebuilds the slot list. It is done only when the slot
// then reports the file's size; when it reports another, the operator may have the file sent again into the
// same slot. A cancel that ended the chunks early, and a link closed under it, are told with what was sent; a
// cancel after the last chunk leaves the check its say. A cancel taken at a send's first check point, before
// its first write (one pressed while the upload waited its turn), ends it with nothing written and the slot as
// it was; so does a link closed by then, told as not begun. Like every device operation, it does nothing without a
// link.
UploadResult upload(PanelState &state, const std::string &path, int slot, UploadView &view, SlotListView &list,
                    const Pump &pump, const TickClock &clock = tick_count);

} // namespace tonalit
