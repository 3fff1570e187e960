#pragma once
// The main window Form1: the top bar with the link's port, speed and address, the file list and
// network-settings pages, and the bottom status bar. Its handlers read the controls, post one operation to
// the device thread and write the results back as they come.

#include "connection.h"
#include "device_worker.h"
#include "exchange_log.h"
#include "handshake.h"
#include "line_verdict.h"
#include "message_presenter.h"
#include "panel_state.h"
#include "tick_clock.h"

#include <QString>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

class QCloseEvent;
class QLabel;
class QTimer;
class DeviceSearchDialog;
class ExchangeLogPage;
class SlotListWidgetView;
class TForm2;
class UploadDialogView;

namespace Ui {
class TForm1;
}

namespace tonalit {
struct SearchRequest;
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

    // The device thread's state, for a test to look at or set while no operation is pending (wait_for_device).
    tonalit::PanelState &panel_state();
    TForm2 *progress_dialog() const { return Form2; }
    tonalit::ExchangeLog &exchange_log() { return exchange_log_; }
    ExchangeLogPage *exchange_log_page() const { return log_page_; }
    // The hint beside the pages' tabs for a device that gives no good answer; hidden otherwise.
    QLabel *silence_hint() const { return silence_hint_; }
    // The search dialog while it is open, null otherwise.
    DeviceSearchDialog *search_dialog() const { return search_dialog_; }
    // Dispatches the window's events until every operation posted so far has ended and shown its results,
    // or timeout_ms has passed; returns whether they had.
    bool wait_for_device(int timeout_ms = 30000);
    // A cancel raised by "Отмена" that no operation has taken in yet, or stop_requested itself.
    bool stop_requested();

    // The open dialog od: returns the chosen file's name, empty when the operator cancels. The default
    // is the platform's open-file dialog with no filter; a test answers it without a modal dialog.
    using FileChooser = std::function<QString()>;
    void set_file_chooser(FileChooser chooser);
    // Runs on the window's thread at every check point of a refresh's or an upload's waits, the device thread
    // waiting for it, so that a test can look at the window and act inside the wait.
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
    void LogTimerTimer(); // the exchange log's new lines, its statistics, the counters under "Прием" and "Отправка"
    void Timer1Timer(); // the status poll
    void FormDestroy(); // closes the link

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void connect_handlers();
    void run_handler(void (TForm1::*handler)());
    void connect_link();
    void disconnect_link();
    void show_connection(DeviceWorker::ConnectionState state, int id);
    void show_connect_outcome(const tonalit::ConnectRequest &request, int speed_index,
                              const tonalit::ConnectOutcome &outcome);
    // Posts an operation that holds the line (a refresh, a delete with its refresh, an upload): the other
    // operations' buttons are disabled from now until it has ended.
    // Returns the operation's ticket.
    // own_connection: the operation runs on a connection of its own (the search's).
    long long post_holding(std::function<void(tonalit::PanelState &)> operation, std::function<void()> ended = {},
                           bool own_connection = false);
    // A device operation runs only while connected and while no refresh or upload holds the line.
    bool may_post() const;
    // Tells the operator that the device left a command's parameter unanswered (device_unresponsive), or
    // what it answered instead; run on the device thread, the box shown before the operation goes on.
    void tell_unresponsive(tonalit::WaitOutcome outcome, const tonalit::Link &link);
    void reset_status_labels();
    // Button6, Button3, Button5, Button18, Button19, Button14, Button15, Button20 and reset_settings are
    // disabled while a refresh or an upload holds the line (the handlers refuse then: may_post);
    // Button5's state is also the status poll's guard.
    void show_line_held(bool held);
    void set_poll_enabled(bool on);
    // The row index of lv's selected row, -1 when none is selected.
    int selected_slot() const;
    void show_notice(const QString &text, const QString &caption);
    void show_plain_box(const QString &text, const QString &caption);
    bool ask_plain_box(const QString &text, const QString &caption); // Да and Нет, no icon; true for Да
    void start_search(DeviceSearchDialog &dialog, const tonalit::SearchRequest &request);
    void connect_found(const QString &port, int speed, int address);
    // The statistics to the log page and the silence hint; a status tick counts towards the hint.
    void follow_line(bool status_tick);
    void place_silence_hint();

    std::unique_ptr<Ui::TForm1> ui;
    // Fed on the device thread by the link's observer, taken by log_timer_; outlives the device thread.
    tonalit::ExchangeLog exchange_log_;
    ExchangeLogPage *log_page_ = nullptr;
    QLabel *silence_hint_ = nullptr;
    // The address the status poll asks and the line it runs on, for the verdict; -1 while not connected.
    int polled_address_ = -1;
    tonalit::LineContext line_context_;
    tonalit::SilenceWatch silence_watch_; // of polled_address_
    std::uint64_t exchanges_seen_ = ~std::uint64_t{0};
    QTimer *log_timer_ = nullptr;
    DeviceSearchDialog *search_dialog_ = nullptr;
    std::atomic<bool> search_stop_{false}; // read by the search on the device thread
    QTimer *Timer1 = nullptr;
    TForm2 *Form2 = nullptr;
    MessagePresenter presenter_;
    FileChooser choose_file_;
    tonalit::TickClock clock_ = tonalit::tick_count;
    std::unique_ptr<SlotListWidgetView> slot_list_view_;
    std::unique_ptr<UploadDialogView> upload_view_;
    bool line_held_ = false;
    // The upload the progress dialog shows, which its cancel stops; 0 while none.
    long long upload_ticket_ = 0;
    // Last, so that the device thread ends before the views it draws into go.
    std::unique_ptr<DeviceWorker> worker_;
};
