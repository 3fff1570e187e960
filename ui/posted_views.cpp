#include "posted_views.h"

#include <atomic>
#include <memory>

void PostedSlotListView::set_poll_enabled(bool on) {
    worker_.to_window([view = &view_, on] { view->set_poll_enabled(on); });
}

void PostedSlotListView::clear_rows() {
    worker_.to_window([view = &view_, connection = connection_] { view->clear_rows_of(connection); });
}

void PostedSlotListView::add_row(const std::string &caption, const std::string &size_text) {
    worker_.to_window([view = &view_, connection = connection_, caption, size_text] {
        view->add_row_of(connection, caption, size_text);
    });
}

void PostedSlotListView::show_message(const std::string &text, const std::string &caption) {
    worker_.on_window([view = &view_, text, caption] { view->show_message(text, caption); });
}

PostedUploadView::~PostedUploadView() { show_held(); }

void PostedUploadView::show_held() {
    if (!held_progress_ && !held_rate_)
        return;
    worker_.to_window([view = &view_, progress = held_progress_, rate = held_rate_] {
        if (rate)
            view->set_rate_text(*rate);
        if (progress)
            view->set_progress(*progress);
    });
    held_progress_.reset();
    held_rate_.reset();
    last_shown_ = std::chrono::steady_clock::now();
}

void PostedUploadView::show_due() {
    if (std::chrono::steady_clock::now() - last_shown_ >= display_interval)
        show_held();
}

void PostedUploadView::set_caption(const std::string &caption) {
    show_held();
    worker_.to_window([view = &view_, caption] { view->set_caption(caption); });
}

void PostedUploadView::set_progress_max(int bytes) {
    show_held();
    worker_.to_window([view = &view_, bytes] { view->set_progress_max(bytes); });
}

void PostedUploadView::set_progress(int bytes) { held_progress_ = bytes; }

void PostedUploadView::set_rate_text(const std::string &text) { held_rate_ = text; }

void PostedUploadView::show_message(const std::string &text, const std::string &caption) {
    show_held();
    worker_.on_window([view = &view_, text, caption] { view->show_message(text, caption); });
}

bool PostedUploadView::ask_yes_no(const std::string &text, const std::string &caption) {
    show_held();
    auto yes = std::make_shared<std::atomic<bool>>(false); // outlives a wait that the window's closing cut short
    worker_.on_window([view = &view_, text, caption, yes] { *yes = view->ask_yes_no(text, caption); });
    return *yes;
}

void PostedUploadView::begin_send() {
    show_held();
    worker_.to_window([view = &view_] { view->begin_send(); });
}
