#pragma once
// The main window Form1: the top bar with the link's port, speed and address, the file list and
// network-settings pages, and the bottom status bar. Its handlers read the controls, run one
// operation and write the results back.

#include "message_presenter.h"
#include "panel_state.h"

#include <QWidget>

#include <memory>

class QCloseEvent;
class QTimer;
class TForm2;

namespace Ui {
class TForm1;
}

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    // Every message box of the window goes through this presenter; the default is a modal box.
    void set_message_presenter(MessagePresenter presenter);
    void show_message(QMessageBox::Icon icon, const QString &caption, const QString &text);
    // The error box: critical icon, the program's title as caption. Also shows an exception that
    // escapes a handler run by a click or a tick.
    void show_error(const QString &text);

    // Presets the port text of the top bar (the embedded device's port, or one given on the command line).
    void set_port_text(const QString &port);

    tonalit::PanelState &panel_state() { return state_; }
    TForm2 *progress_dialog() const { return Form2; }

    // Event handlers, named after their control and event.
    void Button1Click(); // connect, or disconnect while connected
    void Button3Click();
    void Button5Click();
    void Button6Click();
    void Button8Click();
    void Button14Click();
    void Button15Click();
    void Button18Click();
    void Button19Click();
    void Button20Click();
    void reset_settingsClick();
    void Timer1Timer(); // the status poll
    void FormDestroy(); // closes the link

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void connect_handlers();
    void run_handler(void (TForm1::*handler)());
    void offer_system_ports();
    void connect_link();
    void disconnect_link();
    void reset_status_labels();

    std::unique_ptr<Ui::TForm1> ui;
    tonalit::PanelState state_;
    QTimer *Timer1 = nullptr;
    TForm2 *Form2 = nullptr;
    MessagePresenter presenter_;
};
