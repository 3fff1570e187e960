#pragma once
// The main window Form1: the top bar with the link's port, speed and address, the file list and
// network-settings pages, and the bottom status bar. Its handlers read the controls, run one
// operation and write the results back.

#include "exchange_log.h"
#include "message_presenter.h"
#include "panel_state.h"
#include "tick_clock.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QCloseEvent;
class QTimer;
class DeviceSearchDialog;
class ExchangeLogPage;
class SlotListWidgetView;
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
    tonalit::ExchangeLog &exchange_log() { return exchange_log_; }
    ExchangeLogPage *exchange_log_page() const { return log_page_; }
    // The search dialog while it is open, null otherwise.
    DeviceSearchDialog *search_dialog() const { return search_dialog_; }
    TForm2 *progress_dialog() const { return Form2; }

    // The open dialog od: returns the chosen file's name, empty when the operator cancels. The default
    // is the platform's open-file dialog with no filter; a test answers it without a modal dialog.
    using FileChooser = std::function<QString()>;
    void set_file_chooser(FileChooser chooser);
    // Runs after every event pump of a refresh or an upload, so that a test can act inside their waits.
    void set_pump_hook(std::function<void()> hook);
    // The millisecond clock of the upload's rate and summary.
    void set_tick_clock(tonalit::TickClock clock);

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
    void search_bClick(); // "Поиск устройств": disconnects first, as Button1Click does
    void LogTimerTimer(); // the exchange log's new lines and the counters under "Прием" and "Отправка"
    void Timer1Timer();   // the status poll
    void FormDestroy();   // closes the link

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void connect_handlers();
    void run_handler(void (TForm1::*handler)());
    void connect_link();
    void disconnect_link();
    void reset_status_labels();
    // Button6, Button3, Button5, Button18, Button19, Button14, Button15, Button20 and reset_settings are
    // disabled while a refresh or an upload holds the line (their operations refuse then in any case);
    // Button5's state is also the status poll's guard.
    void show_line_held(bool held);
    void set_poll_enabled(bool on);
    // The row index of lv's selected row, -1 when none is selected.
    int selected_slot() const;
    void show_notice(const QString &text, const QString &caption);
    void show_plain_box(const QString &text, const QString &caption);
    void pump_events();

    void connect_found(const QString &port, int speed, int address);

    std::unique_ptr<Ui::TForm1> ui;
    tonalit::ExchangeLog exchange_log_; // fed by the link's observer, so it outlives the state
    tonalit::PanelState state_;
    ExchangeLogPage *log_page_ = nullptr;
    QTimer *log_timer_ = nullptr;
    DeviceSearchDialog *search_dialog_ = nullptr;
    QTimer *Timer1 = nullptr;
    TForm2 *Form2 = nullptr;
    MessagePresenter presenter_;
    FileChooser choose_file_;
    std::function<void()> pump_hook_;
    tonalit::TickClock clock_ = tonalit::tick_count;
    tonalit::Pump pump_;
    std::unique_ptr<SlotListWidgetView> slot_list_view_;
};
