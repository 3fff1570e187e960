#include "slot_list_widget_view.h"

#include "window_texts.h"

#include <QTreeWidget>

namespace {

constexpr int connection_role = Qt::UserRole;

} // namespace

SlotListWidgetView::SlotListWidgetView(QTreeWidget &lv, PollSwitch set_poll, Notice notice)
    : lv_(lv), set_poll_(std::move(set_poll)), notice_(std::move(notice)) {}

void SlotListWidgetView::set_connection(int connection) {
    connection_ = connection;
    for (int row = 0; row < lv_.topLevelItemCount(); ++row)
        mark(*lv_.topLevelItem(row));
}

// A row of another connection keeps its slot (the slot numbers are every device's) but is greyed, and its
// tooltip says that it is not this device's.
void SlotListWidgetView::mark(QTreeWidgetItem &item) const {
    const bool current = connection_ != 0 && item.data(0, connection_role).toInt() == connection_;
    const QString tip = current ? QString() : QString::fromUtf8(window_texts::slot_row_earlier);
    for (int column = 0; column < lv_.columnCount(); ++column) {
        if (current)
            item.setData(column, Qt::ForegroundRole, QVariant());
        else
            item.setForeground(column, lv_.palette().brush(QPalette::Disabled, QPalette::Text));
        item.setToolTip(column, tip);
    }
}

bool SlotListWidgetView::row_current(int row) const {
    const QTreeWidgetItem *item = lv_.topLevelItem(row);
    return item != nullptr && connection_ != 0 && item->data(0, connection_role).toInt() == connection_;
}

void SlotListWidgetView::clear_rows_of(int connection) {
    if (connection == connection_)
        lv_.clear();
}

void SlotListWidgetView::add_row_of(int connection, const std::string &caption, const std::string &size_text) {
    if (connection != connection_)
        return;
    // Owned by the list, which deletes its rows on the next clear.
    auto *item = new QTreeWidgetItem(&lv_, {QString::fromStdString(caption), QString::fromStdString(size_text)});
    item->setData(0, connection_role, connection);
}

void SlotListWidgetView::set_poll_enabled(bool on) { set_poll_(on); }

void SlotListWidgetView::clear_rows() { clear_rows_of(connection_); }

void SlotListWidgetView::add_row(const std::string &caption, const std::string &size_text) {
    add_row_of(connection_, caption, size_text);
}

void SlotListWidgetView::show_message(const std::string &text, const std::string &caption) {
    notice_(QString::fromStdString(text), QString::fromStdString(caption));
}
