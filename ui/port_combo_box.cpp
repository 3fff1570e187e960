#include "port_combo_box.h"

#include "platform_setup.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QScrollBar>
#include <QSignalBlocker>

#include <algorithm>

namespace {

// Marks the items that came from the system, so that a refresh replaces them and only them.
constexpr int system_item_role = Qt::UserRole + 1;

} // namespace

PortComboBox::PortComboBox(QWidget *parent) : QComboBox(parent), source_(system_serial_ports) {
    connect(this, &QComboBox::currentIndexChanged, this, &PortComboBox::show_text_from_start);
    connect(this, &QComboBox::editTextChanged, this, &PortComboBox::update_tooltip);
}

void PortComboBox::show_text_from_start() {
    if (lineEdit() != nullptr)
        lineEdit()->setCursorPosition(0);
}

void PortComboBox::update_tooltip() {
    const QString text = currentText();
    const bool fits = lineEdit() == nullptr ||
                      lineEdit()->fontMetrics().horizontalAdvance(text) <= lineEdit()->contentsRect().width() - 4;
    setToolTip(fits ? QString() : text);
}

void PortComboBox::resizeEvent(QResizeEvent *event) {
    QComboBox::resizeEvent(event);
    update_tooltip();
}

void PortComboBox::set_port_source(PortSource source) { source_ = std::move(source); }

void PortComboBox::set_link_folder(std::string folder) { link_folder_ = std::move(folder); }

void PortComboBox::refresh_system_ports() {
    const QString shown = currentText();
    const QString selected = currentIndex() >= 0 ? itemText(currentIndex()) : QString();
    const int cursor = lineEdit() != nullptr ? lineEdit()->cursorPosition() : 0;
    // Nothing the operator did changes here, so no change is signalled.
    const QSignalBlocker quiet(this);

    std::vector<std::string> fixed_items;
    for (int i = count() - 1; i >= 0; --i) {
        if (itemData(i, system_item_role).toBool())
            removeItem(i);
    }
    for (int i = 0; i < count(); ++i)
        fixed_items.push_back(itemText(i).toStdString());
    for (const tonalit::OfferedPort &port :
         tonalit::offered_ports(fixed_items, source_(), tonalit::port_links(link_folder_))) {
        addItem(QString::fromStdString(port.text));
        setItemData(count() - 1, true, system_item_role);
        if (!port.tooltip.empty())
            setItemData(count() - 1, QString::fromStdString(port.tooltip), Qt::ToolTipRole);
    }

    // The selected item may have moved, or gone with its adapter.
    setCurrentIndex(selected.isNull() ? -1 : findText(selected, Qt::MatchFixedString | Qt::MatchCaseSensitive));
    if (isEditable()) {
        setEditText(shown);
        lineEdit()->setCursorPosition(cursor);
    }
}

void PortComboBox::set_text(const QString &text) {
    setEditText(text);
    show_text_from_start();
}

void PortComboBox::showPopup() {
    refresh_system_ports();
    // The list takes the width of its longest item, however narrow the box.
    int widest = 0;
    for (int i = 0; i < count(); ++i)
        widest = std::max(widest, view()->sizeHintForIndex(model()->index(i, modelColumn())).width());
    const int frame = 2 * view()->frameWidth() + view()->verticalScrollBar()->sizeHint().width();
    view()->setMinimumWidth(std::max(width(), widest + frame));
    QComboBox::showPopup();
}
