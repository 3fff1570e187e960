#include "posted_views.h"

void PostedSlotListView::set_poll_enabled(bool on) {
    worker_.to_window([view = &view_, on] { view->set_poll_enabled(on); });
}

void PostedSlotListView::clear_rows() {
    worker_.to_window([view = &view_] { view->clear_rows(); });
}

void PostedSlotListView::add_row(const std::string &caption, const std::string &size_text) {
    worker_.to_window([view = &view_, caption, size_text] { view->add_row(caption, size_text); });
}

void PostedSlotListView::show_message(const std::string &text, const std::string &caption) {
    worker_.on_window([view = &view_, text, caption] { view->show_message(text, caption); });
}

void PostedUploadView::set_caption(const std::string &caption) {
    worker_.to_window([view = &view_, caption] { view->set_caption(caption); });
}

void PostedUploadView::set_progress_max(int bytes) {
    worker_.to_window([view = &view_, bytes] { view->set_progress_max(bytes); });
}

void PostedUploadView::set_progress(int bytes) {
    worker_.to_window([view = &view_, bytes] { view->set_progress(bytes); });
}

void PostedUploadView::set_rate_text(const std::string &text) {
    worker_.to_window([view = &view_, text] { view->set_rate_text(text); });
}

void PostedUploadView::show_message(const std::string &text, const std::string &caption) {
    worker_.on_window([view = &view_, text, caption] { view->show_message(text, caption); });
}
