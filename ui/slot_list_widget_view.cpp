#include "slot_list_widget_view.h"

#include <QTreeWidget>

SlotListWidgetView::SlotListWidgetView(QTreeWidget &lv, PollSwitch set_poll, Notice notice)
    : lv_(lv), set_poll_(std::move(set_poll)), notice_(std::move(notice)) {}

void SlotListWidgetView::set_poll_enabled(bool on) { set_poll_(on); }

void SlotListWidgetView::clear_rows() { lv_.clear(); }

void SlotListWidgetView::add_row(const std::string &caption, const std::string &size_text) {
    // Owned by the list, which deletes its rows on the next clear.
    new QTreeWidgetItem(&lv_, {QString::fromStdString(caption), QString::fromStdString(size_text)});
}

void SlotListWidgetView::show_message(const std::string &text, const std::string &caption) {
    notice_(QString::fromStdString(text), QString::fromStdString(caption));
}
