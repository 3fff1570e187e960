#pragma once
// The slot list as the refresh draws it: the rows of the main window's lv, the status poll switched
// through the window, and the box for a device that stopped answering.

#include "slot_list.h"

#include <QString>

#include <functional>

class QTreeWidget;

class SlotListWidgetView : public tonalit::SlotListView {
public:
    using PollSwitch = std::function<void(bool on)>;
    using Notice = std::function<void(const QString &text, const QString &caption)>;

    SlotListWidgetView(QTreeWidget &lv, PollSwitch set_poll, Notice notice);

    void set_poll_enabled(bool on) override;
    void clear_rows() override;
    void add_row(const std::string &caption, const std::string &size_text) override;
    void show_message(const std::string &text, const std::string &caption) override;

private:
    QTreeWidget &lv_;
    PollSwitch set_poll_;
    Notice notice_;
};
