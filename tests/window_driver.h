#pragma once
// The main window offscreen with its message boxes recorded instead of shown, and the few ways a test finds a
// control, clicks and waits for the device thread: what the window tests need whatever device is on the line
// (window_fixture.h adds the simulated device of this process; the Wine tests use a device on a COM port).

#include "panel_application.h"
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

class WindowDriver {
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

    std::unique_ptr<TForm1> form;
};

} // namespace tonalit::test
