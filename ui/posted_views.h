#pragma once
// The operations' views as the device thread sees them: each call is passed on to the window's own view on
// the window's thread. What is drawn is queued and the operation goes on at once; a box waits until the
// operator has closed it, so that what follows comes in its order.

#include "device_worker.h"
#include "slot_list.h"
#include "slot_list_widget_view.h"
#include "upload.h"

#include <chrono>
#include <optional>
#include <string>

// The rows are drawn as the rows of the connection the refresh was posted for.
class PostedSlotListView : public tonalit::SlotListView {
public:
    PostedSlotListView(DeviceWorker &worker, SlotListWidgetView &window_view, int connection)
        : worker_(worker), view_(window_view), connection_(connection) {}

    void set_poll_enabled(bool on) override;
    void clear_rows() override;
    void add_row(const std::string &caption, const std::string &size_text) override;
    void show_message(const std::string &text, const std::string &caption) override;

private:
    DeviceWorker &worker_;
    SlotListWidgetView &view_;
    int connection_;
};

// The bar, the line under it and the rate change with every chunk, 25 times a second at 115200 bit/s, and
// each change would cost the window a repaint of the dialog and the bottom bar. They are held instead and
// passed on at the upload's check points, at most once per display_interval (the pace of the window's
// counters), always the newest; anything else the upload shows, and the end of the upload, first passes on
// what is held.
class PostedUploadView : public tonalit::UploadView {
public:
    static constexpr std::chrono::milliseconds display_interval{200};

    PostedUploadView(DeviceWorker &worker, tonalit::UploadView &window_view) : worker_(worker), view_(window_view) {}
    ~PostedUploadView() override;
    PostedUploadView(const PostedUploadView &) = delete;
    PostedUploadView &operator=(const PostedUploadView &) = delete;

    void set_caption(const std::string &caption) override;
    void set_progress_max(int bytes) override;
    void set_progress(int bytes) override;
    void set_rate_text(const std::string &text) override;
    void show_message(const std::string &text, const std::string &caption) override;
    // Nothing answered (the window closing) is Нет.
    bool ask_yes_no(const std::string &text, const std::string &caption) override;
    void begin_send() override;

    // The check point: passes on what is held once display_interval has passed since the last time.
    void show_due();

private:
    void show_held();

    DeviceWorker &worker_;
    tonalit::UploadView &view_;
    std::optional<int> held_progress_;
    std::optional<std::string> held_rate_;
    std::chrono::steady_clock::time_point last_shown_{};
};
