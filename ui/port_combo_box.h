#pragma once
// The top bar's port box: its fixed items from the form, then the ports the system reports and their stable
// names (/dev/serial/by-id), read again each time the list is opened so that an adapter plugged in meanwhile
// shows up. A name longer than the box shows from its start and whole in the box's tooltip; the open list
// is as wide as its longest item, while the box keeps its width.

#include "port_offer.h"

#include <QComboBox>

#include <functional>
#include <string>
#include <vector>

class PortComboBox : public QComboBox {
    Q_OBJECT
public:
    using PortSource = std::function<std::vector<tonalit::SystemPort>()>;

    explicit PortComboBox(QWidget *parent = nullptr);

    // Where the system's ports come from; system_serial_ports unless a test sets another source.
    void set_port_source(PortSource source);
    // The folder of the stable names; tonalit::port_link_folder unless a test sets another.
    void set_link_folder(std::string folder);
    // Replaces the system's items after the fixed ones; the shown text, its cursor and the selected
    // item stay as they were.
    void refresh_system_ports();

    // Sets the shown text as a preset, shown from its start.
    void set_text(const QString &text);

    void showPopup() override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    // Scrolls a text that was set or chosen, not typed, back to its start.
    void show_text_from_start();
    void update_tooltip();

    PortSource source_;
    std::string link_folder_ = tonalit::port_link_folder;
};
