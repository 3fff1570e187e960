#pragma once
// The operations' views as the device thread sees them: each call is passed on to the window's own view on
// the window's thread. What is drawn is queued and the operation goes on at once; a box waits until the
// operator has closed it, so that what follows comes in its order.

#include "device_worker.h"
#include "slot_list.h"
#include "upload.h"

class PostedSlotListView : public tonalit::SlotListView {
public:
    PostedSlotListView(DeviceWorker &worker, tonalit::SlotListView &window_view)
        : worker_(worker), view_(window_view) {}

    void set_poll_enabled(bool on) override;
    void clear_rows() override;
    void add_row(const std::string &caption, const std::string &size_text) override;
    void show_message(const std::string &text, const std::string &caption) override;

private:
    DeviceWorker &worker_;
    tonalit::SlotListView &view_;
};

class PostedUploadView : public tonalit::UploadView {
public:
    PostedUploadView(DeviceWorker &worker, tonalit::UploadView &window_view) : worker_(worker), view_(window_view) {}

    void set_caption(const std::string &caption) override;
    void set_progress_max(int bytes) override;
    void set_progress(int bytes) override;
    void set_rate_text(const std::string &text) override;
    void show_message(const std::string &text, const std::string &caption) override;

private:
    DeviceWorker &worker_;
    tonalit::UploadView &view_;
};
