#pragma once
// The window tests' fixture: the main window offscreen with its message boxes recorded instead of shown,
// the simulated device it talks to, and the few ways a test finds a control, clicks and reads the device's log.

#include "panel_application.h"
#include "sim_device.h"
#include "tform1.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <memory>

namespace tonalit::test {

// The child of parent with this object name; a missing one ends the program, as only a test's typo makes one.
template <class T> T *child(const QObject *parent, const char *name) {
    T *found = parent->findChild<T *>(QString::fromLatin1(name));
    if (found == nullptr)
        qFatal("no %s", name);
    return found;
}

class WindowFixture {
protected:
    // A new main window, shown and exposed, the one before it closed first; its message boxes (and those of
    // escaping exceptions, through the application) go to presenter.
    void open_window(const MessagePresenter &presenter) {
        form.reset();
        form = std::make_unique<TForm1>();
        form->set_message_presenter(presenter);
        static_cast<PanelApplication *>(qApp)->set_message_presenter(presenter);
        form->show();
        QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    }
    // The test ticks the status poll itself, so that no tick of the poll's own falls among its requests.
    void hold_poll() const { control<QTimer>("Timer1")->setInterval(std::chrono::hours(1)); }

    template <class T> T *control(const char *name) const { return child<T>(form.get(), name); }
    template <class T> T *control(const QObject *parent, const char *name) const { return child<T>(parent, name); }
    QString text_of(const char *label) const { return control<QLabel>(label)->text(); }
    void set_port(const QString &port) const { control<QComboBox>("com_cb")->setEditText(port); }

    // A click, and the device thread's work for it ended and shown.
    void click(const char *button) const {
        control<QPushButton>(button)->click();
        QVERIFY(form->wait_for_device());
    }
    // One tick of the status poll, and its results shown.
    void tick() const {
        form->Timer1Timer();
        QVERIFY(form->wait_for_device());
    }
    // Connects to the simulated device with the line settings the window shows; the connect's requests
    // are taken from the device's log.
    void connect_to_device() const {
        set_port(QString::fromStdString(device->port()));
        click("Button1");
        QVERIFY(form->panel_state().link.is_open());
        take_log();
    }

    // The device's requests since the last call, as its log lines; the log is emptied.
    QStringList take_log() const {
        QStringList lines;
        for (const sim::Request &request : device->log())
            lines << QString::fromStdString(request.text());
        device->clear_log();
        return lines;
    }

    std::unique_ptr<sim::Device> device;
    std::unique_ptr<TForm1> form;
};

} // namespace tonalit::test
