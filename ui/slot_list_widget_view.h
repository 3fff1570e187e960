#pragma once
// The slot list as the refresh draws it: the rows of the main window's lv, the status poll switched
// through the window, and the box for a device that stopped answering. Each row belongs to the connection
// whose refresh read it: rows of an earlier connection are greyed and say so until this connection's
// refresh replaces them, and what a refresh of a connection the window has left still sends is dropped.

#include "slot_list.h"

#include <QString>

#include <functional>

class QTreeWidget;
class QTreeWidgetItem;

class SlotListWidgetView : public tonalit::SlotListView {
public:
    using PollSwitch = std::function<void(bool on)>;
    using Notice = std::function<void(const QString &text, const QString &caption)>;

    SlotListWidgetView(QTreeWidget &lv, PollSwitch set_poll, Notice notice);

    // The connection the window stands for, 0 for none: the rows of any other are marked as earlier ones.
    void set_connection(int connection);
    // The rows a refresh of that connection draws; dropped when the window stands for another.
    void clear_rows_of(int connection);
    void add_row_of(int connection, const std::string &caption, const std::string &size_text);
    // Whether the row came from the connection the window stands for.
    bool row_current(int row) const;

    // The plain view draws for the connection the window stands for.
    void set_poll_enabled(bool on) override;
    void clear_rows() override;
    void add_row(const std::string &caption, const std::string &size_text) override;
    void show_message(const std::string &text, const std::string &caption) override;

private:
    void mark(QTreeWidgetItem &item) const;

    QTreeWidget &lv_;
    PollSwitch set_poll_;
    Notice notice_;
    int connection_ = 0;
};
