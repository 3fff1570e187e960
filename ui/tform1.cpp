#include "tform1.h"

#include "ui_tform1.h"

#include "commands.h"
#include "connection.h"
#include "device_search_dialog.h"
#include "exchange_log_page.h"
#include "handshake.h"
#include "network_settings.h"
#include "open_failure.h"
#include "panel_application.h"
#include "port_name.h"
#include "slot_list.h"
#include "slot_list_widget_view.h"
#include "status_poll.h"
#include "tform2.h"
#include "upload.h"
#include "upload_dialog_view.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QTimer>

namespace {

constexpr int poll_interval_ms = 1000;
constexpr int log_interval_ms = 200;
const char *const caption_connected = "Завершить сеанс";
const char *const caption_disconnected = "Cоединение"; // the first letter is a Latin C
constexpr int size_column_width = 100;

QString qtext(const std::string &text) { return QString::fromStdString(text); }
std::string stext(const QString &text) { return text.toStdString(); }

// The position of the item whose text an editable box shows, -1 when the text matches none.
int shown_item_index(const QComboBox &box) {
    return box.findText(box.currentText(), Qt::MatchFixedString | Qt::MatchCaseSensitive);
}

// Runs an action when it goes out of scope, also when an exception leaves the scope.
class AtScopeEnd {
public:
    explicit AtScopeEnd(std::function<void()> action) : action_(std::move(action)) {}
    ~AtScopeEnd() { action_(); }
    AtScopeEnd(const AtScopeEnd &) = delete;
    AtScopeEnd &operator=(const AtScopeEnd &) = delete;

private:
    std::function<void()> action_;
};

} // namespace

TForm1::TForm1(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>()), presenter_(modal_message_box(this)) {
    ui->setupUi(this);
    QHeaderView *header = ui->lv->header();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    header->resizeSection(1, size_column_width);
    ui->com_cb->refresh_system_ports();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(poll_interval_ms);
    Form2 = new TForm2(this);
    state_.link.set_exchange_observer([this](const tonalit::Exchange &exchange) { exchange_log_.record(exchange); });
    log_page_ = new ExchangeLogPage(
        exchange_log_, [this](const QString &text) { show_error(text); }, ui->PageControl1);
    ui->PageControl1->addTab(log_page_, QStringLiteral("Журнал обмена"));
    log_timer_ = new QTimer(this);
    log_timer_->setInterval(log_interval_ms);
    choose_file_ = [this] { return QFileDialog::getOpenFileName(this); };
    pump_ = [this] { pump_events(); };
    slot_list_view_ = std::make_unique<SlotListWidgetView>(
        *ui->lv, [this](bool on) { set_poll_enabled(on); },
        [this](const QString &text, const QString &caption) { show_plain_box(text, caption); });
    connect_handlers();
    Timer1->start();
    log_timer_->start();
}

TForm1::~TForm1() { FormDestroy(); }

// Every handler runs through run_handler, so an exception never unwinds through Qt's own code.
void TForm1::connect_handlers() {
    const auto on_click = [this](QPushButton *button, void (TForm1::*handler)()) {
        connect(button, &QPushButton::clicked, this, [this, handler] { run_handler(handler); });
    };
    on_click(ui->Button1, &TForm1::Button1Click);
    on_click(ui->Button3, &TForm1::Button3Click);
    on_click(ui->Button5, &TForm1::Button5Click);
    on_click(ui->Button6, &TForm1::Button6Click);
    on_click(ui->Button8, &TForm1::Button8Click);
    on_click(ui->Button14, &TForm1::Button14Click);
    on_click(ui->Button15, &TForm1::Button15Click);
    on_click(ui->Button18, &TForm1::Button18Click);
    on_click(ui->Button19, &TForm1::Button19Click);
    on_click(ui->Button20, &TForm1::Button20Click);
    on_click(ui->reset_settings, &TForm1::reset_settingsClick);
    on_click(ui->search_b, &TForm1::search_bClick);
    connect(log_timer_, &QTimer::timeout, this, [this] { run_handler(&TForm1::LogTimerTimer); });
    connect(Timer1, &QTimer::timeout, this, [this] { run_handler(&TForm1::Timer1Timer); });
}

// An exception that escapes a handler is shown in the error box; the rest of the handler is skipped
// and the program goes on.
void TForm1::run_handler(void (TForm1::*handler)()) {
    try {
        (this->*handler)();
    } catch (const std::exception &error) {
        show_error(QString::fromUtf8(error.what()));
    } catch (...) {
        show_error(QString());
    }
}

void TForm1::set_message_presenter(MessagePresenter presenter) { presenter_ = std::move(presenter); }

void TForm1::show_message(QMessageBox::Icon icon, const QString &caption, const QString &text) {
    presenter_(icon, caption, text);
}

void TForm1::show_error(const QString &text) {
    show_message(QMessageBox::Critical, QString::fromUtf8(application_title), text);
}

void TForm1::set_port_text(const QString &port) { ui->com_cb->setEditText(port); }

void TForm1::set_file_chooser(FileChooser chooser) { choose_file_ = std::move(chooser); }

void TForm1::set_pump_hook(std::function<void()> hook) { pump_hook_ = std::move(hook); }

void TForm1::set_tick_clock(tonalit::TickClock clock) { clock_ = std::move(clock); }

// A refused input: the save's address or speed.
void TForm1::show_notice(const QString &text, const QString &caption) {
    show_message(QMessageBox::Warning, caption, text);
}

// The boxes of the device operations (an upload's file, a device that stopped answering): no icon.
void TForm1::show_plain_box(const QString &text, const QString &caption) {
    show_message(QMessageBox::NoIcon, caption, text);
}

// The window stays live while a refresh or an upload waits on the device; the handlers that can run
// from here find the other device operations standing aside.
void TForm1::pump_events() {
    QCoreApplication::processEvents();
    if (pump_hook_)
        pump_hook_();
}

void TForm1::show_line_held(bool held) {
    for (QPushButton *button : {ui->Button6, ui->Button3, ui->Button5, ui->Button18, ui->Button19, ui->Button14,
                                ui->Button15, ui->Button20, ui->reset_settings, ui->search_b})
        button->setEnabled(!held);
}

// The refresh switches the poll off at its start and on at its end; the buttons follow it there.
void TForm1::set_poll_enabled(bool on) {
    if (on)
        Timer1->start();
    else
        Timer1->stop();
    show_line_held(state_.operation_running);
}

int TForm1::selected_slot() const {
    const QList<QTreeWidgetItem *> selected = ui->lv->selectedItems();
    return selected.isEmpty() ? -1 : ui->lv->indexOfTopLevelItem(selected.front());
}

void TForm1::reset_status_labels() {
    const tonalit::StatusTexts texts = tonalit::reset_status_texts();
    ui->temp_l->setText(qtext(texts.temperature));
    ui->vol_l->setText(qtext(texts.volume));
    ui->state_l->setText(qtext(texts.state));
}

void TForm1::Button1Click() {
    if (state_.link.is_open())
        disconnect_link();
    else
        connect_link();
}

void TForm1::connect_link() {
    const tonalit::ConnectRequest request{stext(ui->com_cb->currentText()), stext(ui->uartspeed_cb->currentText()),
                                          stext(ui->net_addr->text())};
    exchange_log_.reset_counters(); // the counters run from the connect
    const tonalit::ConnectOutcome outcome = tonalit::connect(state_, request);
    LogTimerTimer();
    switch (outcome.result) {
    case tonalit::ConnectResult::connected:
        ui->mb_addr->setText(ui->net_addr->text());
        ui->mb_uartspeed->setCurrentIndex(shown_item_index(*ui->uartspeed_cb));
        if (outcome.master)
            ui->mb_masterdev->setChecked(true);
        ui->Button1->setText(QString::fromUtf8(caption_connected));
        if (!Timer1->isActive())
            Timer1->start();
        break;
    case tonalit::ConnectResult::address_refused:
        show_message(QMessageBox::Warning, QString::fromUtf8(tonalit::error_caption), qtext(outcome.refusal));
        break;
    case tonalit::ConnectResult::setup_failed:
        Timer1->stop();
        ui->Button1->setText(QString::fromUtf8(caption_disconnected));
        ui->mb_masterdev->setChecked(false);
        reset_status_labels();
        show_error(QString::fromUtf8(tonalit::open_failure_text));
        break;
    case tonalit::ConnectResult::open_failed: {
        // The box adds why: the port is missing, busy or not permitted.
        const std::string detail = tonalit::open_failure_detail(request.port, outcome.open_errno);
        show_error(QString::fromUtf8(tonalit::open_failure_text) + (detail.empty() ? QString() : '\n' + qtext(detail)));
        ui->mb_masterdev->setChecked(false);
        reset_status_labels();
        break;
    }
    }
}

void TForm1::disconnect_link() {
    tonalit::disconnect(state_);
    ui->mb_masterdev->setChecked(false);
    reset_status_labels();
    ui->Button1->setText(QString::fromUtf8(caption_disconnected));
}

void TForm1::Timer1Timer() {
    // An upload disables Button5; the poll then stays off the line.
    if (!ui->Button5->isEnabled())
        return;
    const std::optional<tonalit::StatusTexts> texts = tonalit::poll_status(state_);
    if (!texts)
        return;
    ui->vol_l->setText(qtext(texts->volume));
    ui->temp_l->setText(qtext(texts->temperature));
    ui->state_l->setText(qtext(texts->state));
}

void TForm1::FormDestroy() { tonalit::disconnect(state_); }

// Closing the window closes the link at once, so that a wait running under a pumped loop ends too.
// The progress dialog closes with it.
void TForm1::closeEvent(QCloseEvent *event) {
    FormDestroy();
    Form2->hide();
    QWidget::closeEvent(event);
}

void TForm1::Button6Click() {
    const AtScopeEnd restore_buttons([this] { show_line_held(state_.operation_running); });
    tonalit::refresh(state_, *slot_list_view_, pump_);
}

void TForm1::Button3Click() {
    if (tonalit::delete_slot(state_, selected_slot()))
        Button6Click();
}

void TForm1::Button18Click() { tonalit::play(state_, selected_slot()); }

void TForm1::Button19Click() { tonalit::stop(state_); }

void TForm1::Button14Click() { Button19Click(); }

void TForm1::Button15Click() { tonalit::release(state_); }

void TForm1::Button8Click() { state_.stop_requested = true; }

void TForm1::Button5Click() {
    if (state_.operation_running || selected_slot() < 0)
        return;
    const QString chosen = choose_file_();
    if (chosen.isEmpty())
        return;
    ui->Edit4->setText(chosen);
    // The slot is taken once: a row selected while the upload runs does not change it.
    const int slot = selected_slot();
    if (slot < 0 || !tonalit::can_start(state_))
        return;

    // Button5 comes back only when the upload, its final refresh included, has ended.
    const AtScopeEnd restore([this] {
        show_line_held(state_.operation_running);
        Form2->hide();
    });
    Form2->show();
    show_line_held(true); // the upload is about to hold the line
    UploadDialogView view(
        *Form2, *ui->Label3, [this](const QString &text, const QString &caption) { show_plain_box(text, caption); },
        slot, tonalit::tick_count); // a clock of its own, so the line never shifts the readings of the rate
    tonalit::upload(state_, stext(ui->Edit4->text()), slot, view, *slot_list_view_, pump_, clock_);
}

void TForm1::Button20Click() {
    const tonalit::SaveOutcome outcome = tonalit::save(
        state_, stext(ui->mb_addr->text()), shown_item_index(*ui->mb_uartspeed), ui->mb_masterdev->isChecked());
    if (outcome.sent)
        ui->net_addr->setText(ui->mb_addr->text());
    else if (!outcome.refusal.empty())
        show_notice(qtext(outcome.refusal), QString::fromUtf8(tonalit::error_caption));
}

void TForm1::reset_settingsClick() { tonalit::reset(state_, stext(ui->net_addr->text())); }

void TForm1::LogTimerTimer() {
    log_page_->take_new_lines();
    const tonalit::ExchangeCounters counters = exchange_log_.counters();
    ui->Label1->setText(QString::number(counters.sent));
    ui->Label2->setText(QString::number(counters.good));
    ui->Label4->setText(QString::number(counters.failed));
}

// The search opens the port on its own link, so the panel's link is closed first.
void TForm1::search_bClick() {
    if (state_.operation_running || search_dialog_ != nullptr)
        return;
    if (state_.link.is_open())
        disconnect_link();
    // The speed list's items are the speeds of the register map's index.
    std::vector<int> speeds(tonalit::uart_speeds.begin(), tonalit::uart_speeds.end());
    DeviceSearchDialog dialog(
        this, ui->com_cb->currentText(), std::move(speeds), shown_item_index(*ui->uartspeed_cb),
        [this](const QString &port, int speed, int address) { connect_found(port, speed, address); },
        [this](const tonalit::Exchange &exchange) { exchange_log_.record(exchange); });
    search_dialog_ = &dialog;
    const AtScopeEnd forget([this] { search_dialog_ = nullptr; });
    dialog.exec();
}

// "Подключить" in the search dialog: the row's port, speed and address go into the top bar, then the
// connect runs as Button1Click's does.
void TForm1::connect_found(const QString &port, int speed, int address) {
    ui->com_cb->setEditText(port);
    const int speed_item = ui->uartspeed_cb->findText(QString::number(speed));
    if (speed_item >= 0)
        ui->uartspeed_cb->setCurrentIndex(speed_item);
    else
        ui->uartspeed_cb->setEditText(QString::number(speed));
    ui->net_addr->setText(QString::number(address));
    if (state_.link.is_open())
        disconnect_link();
    connect_link();
}
