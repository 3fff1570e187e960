#include "tform1.h"

#include "ui_tform1.h"

#include "commands.h"
#include "control_texts.h"
#include "device_search_dialog.h"
#include "device_worker.h"
#include "exchange_log_page.h"
#include "handshake.h"
#ifdef TONALIT_HAS_CHARTS
#include "line_chart_page.h"
#endif
#include "modbus_exception.h"
#include "network_settings.h"
#include "number_text.h"
#include "open_failure.h"
#include "panel_application.h"
#include "port_name.h"
#include "posted_views.h"
#include "slot_delete.h"
#include "slot_list.h"
#include "slot_list_widget_view.h"
#include "status_poll.h"
#include "tform2.h"
#include "upload.h"
#include "upload_dialog_view.h"
#include "window_texts.h"

#include <algorithm>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QTabBar>
#include <QTimer>

namespace {

constexpr int poll_interval_ms = 1000;
constexpr int log_interval_ms = 200;
using window_texts::caption_connected;
using window_texts::caption_disconnected;
constexpr int size_column_width = 100;
#ifndef TONALIT_VERSION
#define TONALIT_VERSION "unknown"
#endif

QString qtext(const std::string &text) { return QString::fromStdString(text); }
std::string stext(const QString &text) { return text.toStdString(); }

// The position of the item whose text an editable box shows, -1 when the text matches none.
int shown_item_index(const QComboBox &box) {
    return box.findText(box.currentText(), Qt::MatchFixedString | Qt::MatchCaseSensitive);
}

} // namespace

TForm1::TForm1(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>()), presenter_(modal_message_box(this)) {
    ui->setupUi(this);
    QHeaderView *header = ui->lv->header();
    header->setSectionResizeMode(0, QHeaderView::Stretch);
    header->setSectionResizeMode(1, QHeaderView::Fixed);
    header->resizeSection(1, size_column_width);
    ui->com_cb->refresh_system_ports();
    ui->rs485_before->setEnabled(false); // until the RS-485 mode is chosen
    ui->rs485_after->setEnabled(false);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(poll_interval_ms);
    Form2 = new TForm2(this);
    choose_file_ = [this] { return QFileDialog::getOpenFileName(this); };
    const auto plain_box = [this](const QString &text, const QString &caption) { show_plain_box(text, caption); };
    slot_list_view_ = std::make_unique<SlotListWidgetView>(
        *ui->lv, [this](bool on) { set_poll_enabled(on); }, plain_box);
    upload_view_ = std::make_unique<UploadDialogView>(*Form2, *ui->Label3, plain_box,
                                                      [this](const QString &text, const QString &caption) {
                                                          // The upload asks whether to send again: a cancel it had not
                                                          // taken in belongs to the send that ended.
                                                          worker_->withdraw_stop();
                                                          return ask_plain_box(text, caption);
                                                      });
    worker_ = std::make_unique<DeviceWorker>(*this);
    worker_->set_error_box([this](const QString &text) { show_error(text); });
    worker_->set_port_gone([this](int id) {
        if (!worker_->wanted(id))
            return;
        const QString port = ui->com_cb->currentText();
        disconnect_link();
        show_error(QString::fromUtf8(window_texts::port_gone).arg(port));
    });
    // Set before the device thread runs anything; the log takes its lines on a short lock.
    worker_->state().link.set_exchange_observer(
        [log = &exchange_log_](const tonalit::Exchange &exchange) { log->record(exchange); });
    log_page_ = new ExchangeLogPage(
        exchange_log_, [this](const QString &text) { show_error(text); }, ui->PageControl1);
    ui->PageControl1->addTab(log_page_, QString::fromUtf8(window_texts::log_tab));
#ifdef TONALIT_HAS_CHARTS
    ui->PageControl1->addTab(new LineChartPage(exchange_log_, ui->PageControl1),
                             QString::fromUtf8(window_texts::chart_tab));
#else
    auto *no_chart = new QLabel(QString::fromUtf8(window_texts::chart_unavailable), ui->PageControl1);
    no_chart->setObjectName(QStringLiteral("line_chart_unavailable"));
    no_chart->setAlignment(Qt::AlignCenter);
    no_chart->setWordWrap(true);
    ui->PageControl1->addTab(no_chart, QString::fromUtf8(window_texts::chart_tab));
#endif
    // Beside the tabs, where nothing of the pages is: seen whichever page is open, and it covers nothing.
    silence_hint_ = new QLabel(ui->PageControl1);
    silence_hint_->setObjectName(QStringLiteral("silence_hint"));
    silence_hint_->setWordWrap(true);
    silence_hint_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    silence_hint_->setStyleSheet(QStringLiteral("QLabel { color: #a00000; }"));
    QFont hint_font = silence_hint_->font();
    hint_font.setPointSizeF(hint_font.pointSizeF() * 0.85);
    silence_hint_->setFont(hint_font);
    silence_hint_->hide();
    ui->PageControl1->installEventFilter(this);
    exchange_log_.set_header({std::string("tonalit-panel ") + TONALIT_VERSION, {}, {}});
    log_timer_ = new QTimer(this);
    log_timer_->setInterval(log_interval_ms);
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
    connect(Form2, &TForm2::cancel_requested, this, [this] { run_handler(&TForm1::Button8Click); });
    on_click(ui->Button14, &TForm1::Button14Click);
    on_click(ui->Button15, &TForm1::Button15Click);
    on_click(ui->Button18, &TForm1::Button18Click);
    on_click(ui->Button19, &TForm1::Button19Click);
    on_click(ui->Button20, &TForm1::Button20Click);
    on_click(ui->reset_settings, &TForm1::reset_settingsClick);
    on_click(ui->search_b, &TForm1::search_bClick);
    // The delays belong to the RS-485 mode: they are set while it is chosen.
    connect(ui->rs485_cb, &QCheckBox::toggled, this, [this](bool on) {
        ui->rs485_before->setEnabled(on);
        ui->rs485_after->setEnabled(on);
    });
    connect(worker_.get(), &DeviceWorker::connection_changed, this, &TForm1::show_connection);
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

void TForm1::set_port_text(const QString &port) { ui->com_cb->set_text(port); }

void TForm1::set_file_chooser(FileChooser chooser) { choose_file_ = std::move(chooser); }

void TForm1::set_pump_hook(std::function<void()> hook) { worker_->set_check_hook(std::move(hook)); }

tonalit::PanelState &TForm1::panel_state() { return worker_->state(); }

bool TForm1::wait_for_device(int timeout_ms) {
    const DeviceWorker::Ticket ticket = worker_->ticket();
    QElapsedTimer waited;
    waited.start();
    while (!worker_->ended(ticket) && waited.elapsed() < timeout_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return worker_->ended(ticket);
}

bool TForm1::stop_requested() {
    bool raised = false;
    if (!worker_->busy()) // the device thread's own flag, read while it runs nothing
        raised = worker_->state().stop_requested;
    return raised || worker_->stop_pending();
}

void TForm1::set_tick_clock(tonalit::TickClock clock) { clock_ = std::move(clock); }

// A refused input: the save's address or speed.
void TForm1::show_notice(const QString &text, const QString &caption) {
    show_message(QMessageBox::Warning, caption, text);
}

// The boxes of the device operations (an upload's file, a device that stopped answering): no icon.
void TForm1::show_plain_box(const QString &text, const QString &caption) {
    show_message(QMessageBox::NoIcon, caption, text);
}

bool TForm1::ask_plain_box(const QString &text, const QString &caption) {
    return presenter_.ask(QMessageBox::NoIcon, caption, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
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
    show_line_held(line_held_);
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

// A press while a connect is still on its way leaves it as a press while connected would.
void TForm1::Button1Click() {
    if (worker_->connection_state() != DeviceWorker::ConnectionState::disconnected)
        disconnect_link();
    else
        connect_link();
}

// The connect goes out after whatever the device thread still runs has ended; its outcome is shown only
// if the operator has not left this connection meanwhile.
void TForm1::connect_link() {
    const tonalit::ConnectRequest request{
        stext(ui->com_cb->currentText()),
        stext(ui->uartspeed_cb->currentText()),
        stext(ui->net_addr->text()),
        {ui->rs485_cb->isChecked(), ui->rs485_before->value(), ui->rs485_after->value()}};
    const int speed_index = shown_item_index(*ui->uartspeed_cb);
    exchange_log_.set_header({std::string("tonalit-panel ") + TONALIT_VERSION, request.port,
                              tonalit::names_network_line(request.port) ? std::string() : request.speed_text});
    DeviceWorker::ConnectReport report;
    // The counters run from the connect that opened the port; a refused connect leaves them.
    report.opened = [log = &exchange_log_] { log->reset_counters(); };
    report.ended = [log = &exchange_log_](const tonalit::Link &link, const tonalit::ConnectOutcome &outcome) {
        if (const std::string note = tonalit::adapter_note(link); !note.empty())
            log->note(note);
        if (const std::string notice = tonalit::rs485_notice(outcome); !notice.empty())
            log->note(notice);
    };
    report.shown = [this, request, speed_index](const tonalit::ConnectOutcome &outcome, bool wanted) {
        LogTimerTimer();
        if (wanted)
            show_connect_outcome(request, speed_index, outcome);
    };
    worker_->connect_device(request, std::move(report));
}

// What the worker reports of the connection: the connection the rows belong to, and "Завершить сеанс" once
// connected. A connect that did not connect leaves the caption as it was; a disconnect sets its own.
void TForm1::show_connection(DeviceWorker::ConnectionState state, int id) {
    if (state == DeviceWorker::ConnectionState::connecting)
        return;
    const bool connected = state == DeviceWorker::ConnectionState::connected;
    slot_list_view_->set_connection(connected ? id : 0);
    if (connected)
        ui->Button1->setText(QString::fromUtf8(caption_connected));
}

void TForm1::show_connect_outcome(const tonalit::ConnectRequest &request, int speed_index,
                                  const tonalit::ConnectOutcome &outcome) {
    switch (outcome.result) {
    case tonalit::ConnectResult::connected:
        polled_address_ = tonalit::parse_int(request.address_text);
        line_context_.gateway = tonalit::names_network_line(request.port);
        line_context_.speed = line_context_.gateway ? 0 : tonalit::parse_int(request.speed_text);
        silence_watch_.restart();
        exchanges_seen_ = ~std::uint64_t{0};
        silence_hint_->hide();
        ui->mb_addr->setText(qtext(request.address_text));
        ui->mb_uartspeed->setCurrentIndex(speed_index);
        if (outcome.master)
            ui->mb_masterdev->setChecked(true);
        if (!Timer1->isActive())
            Timer1->start();
        if (const std::string notice = tonalit::rs485_notice(outcome); !notice.empty())
            show_message(QMessageBox::Information, QString::fromUtf8(application_title), qtext(notice));
        break;
    case tonalit::ConnectResult::address_refused:
        show_message(QMessageBox::Warning, QString::fromUtf8(tonalit::control_texts::error_caption),
                     qtext(outcome.refusal));
        break;
    case tonalit::ConnectResult::setup_failed:
        Timer1->stop();
        ui->Button1->setText(QString::fromUtf8(caption_disconnected));
        ui->mb_masterdev->setChecked(false);
        reset_status_labels();
        show_error(qtext(tonalit::setup_failure(request.port, outcome.speed).text()));
        break;
    case tonalit::ConnectResult::open_failed: {
        // The box adds why: the port is missing, busy, not permitted or no serial port.
        show_error(qtext(tonalit::open_failure(request.port, outcome.open_errno).text()));
        ui->mb_masterdev->setChecked(false);
        reset_status_labels();
        break;
    }
    }
}

// The window shows the disconnected state at once; the device thread ends the request in flight and then
// closes the link.
void TForm1::disconnect_link() {
    worker_->disconnect_device();
    polled_address_ = -1;
    silence_hint_->hide();
    ui->mb_masterdev->setChecked(false);
    reset_status_labels();
    ui->Button1->setText(QString::fromUtf8(caption_disconnected));
}

// A tick that finds the device thread busy is dropped, not queued; one after a disconnect sends nothing.
void TForm1::Timer1Timer() {
    // An upload disables Button5; the poll then stays off the line.
    if (!ui->Button5->isEnabled() || !worker_->connected() || worker_->busy())
        return;
    const int id = worker_->wanted_connection();
    DeviceWorker *worker = worker_.get();
    worker_->post([this, worker, id](tonalit::PanelState &state) {
        const std::optional<tonalit::StatusTexts> texts = tonalit::poll_status(state);
        if (!texts)
            return;
        worker->to_window([this, id, texts = *texts] {
            // Values read for a connection the operator has left are not shown.
            if (!worker_->connected() || !worker_->wanted(id))
                return;
            ui->vol_l->setText(qtext(texts.volume));
            ui->temp_l->setText(qtext(texts.temperature));
            ui->state_l->setText(qtext(texts.state));
            LogTimerTimer(); // the counters count the reads just shown
            follow_line(true);
        });
    });
}

// Ends the request in flight and the device thread, then closes the link.
void TForm1::FormDestroy() { worker_->stop(); }

// Closing the window closes the link, ending an operation that runs within one request. The progress
// dialog closes with it.
void TForm1::closeEvent(QCloseEvent *event) {
    FormDestroy();
    if (search_dialog_ != nullptr)
        search_dialog_->close_now();
    Form2->hide();
    QWidget::closeEvent(event);
}

long long TForm1::post_holding(std::function<void(tonalit::PanelState &)> operation, std::function<void()> ended,
                               bool own_connection) {
    line_held_ = true;
    show_line_held(true);
    auto end = [this, ended = std::move(ended)] {
        line_held_ = false;
        show_line_held(false);
        if (ended)
            ended();
    };
    return own_connection ? worker_->post_own_connection(std::move(operation), std::move(end))
                          : worker_->post(std::move(operation), std::move(end));
}

bool TForm1::may_post() const { return worker_->connected() && !line_held_; }

void TForm1::Button6Click() {
    if (!may_post())
        return;
    DeviceWorker *worker = worker_.get();
    post_holding([worker, view = slot_list_view_.get(), id = worker_->wanted_connection()](tonalit::PanelState &state) {
        PostedSlotListView list(*worker, *view, id);
        tonalit::refresh(state, list, worker->pump());
    });
}

void TForm1::Button3Click() {
    const int slot = selected_slot();
    if (!may_post() || slot < 0)
        return;
    DeviceWorker *worker = worker_.get();
    post_holding([this, worker, view = slot_list_view_.get(), slot,
                  id = worker_->wanted_connection()](tonalit::PanelState &state) {
        PostedSlotListView list(*worker, *view, id);
        tonalit::delete_and_refresh(
            state, slot, list, worker->pump(),
            [this, &state](const tonalit::CommandResult &deleted) { tell_unresponsive(deleted.outcome, state.link); });
    });
}

void TForm1::Button18Click() {
    const int slot = selected_slot();
    if (may_post() && slot >= 0)
        worker_->post([this, slot](tonalit::PanelState &state) {
            tell_unresponsive(tonalit::play(state, slot).outcome, state.link);
        });
}

void TForm1::tell_unresponsive(tonalit::WaitOutcome outcome, const tonalit::Link &link) {
    if (!tonalit::device_unresponsive(outcome))
        return;
    worker_->on_window([this, text = qtext(tonalit::describe(outcome, link))] {
        show_plain_box(text, QString::fromUtf8(tonalit::control_texts::error_caption));
    });
}

void TForm1::Button19Click() {
    if (may_post())
        worker_->post([](tonalit::PanelState &state) { tonalit::stop(state); });
}

void TForm1::Button14Click() { Button19Click(); }

void TForm1::Button15Click() {
    if (may_post())
        worker_->post([](tonalit::PanelState &state) { tonalit::release(state); });
}

// The cancel belongs to the upload the dialog shows: it never reaches an operation posted after it.
void TForm1::Button8Click() {
    if (upload_ticket_ != 0)
        worker_->request_stop(upload_ticket_);
}

void TForm1::Button5Click() {
    if (line_held_ || selected_slot() < 0)
        return;
    const QString chosen = choose_file_();
    if (chosen.isEmpty())
        return;
    ui->Edit4->setText(chosen);
    // The slot is taken once: a row selected while the upload runs does not change it.
    const int slot = selected_slot();
    if (slot < 0 || !may_post())
        return;

    // The dialog is shown from the click, so that an upload still waiting its turn can be cancelled; it is
    // hidden when the upload, its final refresh included, has ended, and so is Button5 given back.
    upload_view_->begin(slot);
    Form2->begin_send();
    DeviceWorker *worker = worker_.get();
    upload_ticket_ = post_holding(
        [worker, list_view = slot_list_view_.get(), upload_view = upload_view_.get(), path = stext(ui->Edit4->text()),
         slot, clock = clock_, id = worker_->wanted_connection()](tonalit::PanelState &state) {
            PostedSlotListView list(*worker, *list_view, id);
            PostedUploadView view(*worker, *upload_view);
            const tonalit::Pump pump = [&view, worker] {
                view.show_due();
                worker->pump()();
            };
            tonalit::upload(state, path, slot, view, list, pump, clock);
        },
        [this] {
            upload_ticket_ = 0;
            Form2->hide();
        });
}

void TForm1::Button20Click() {
    if (!may_post())
        return;
    const QString address_text = ui->mb_addr->text();
    const int speed_index = shown_item_index(*ui->mb_uartspeed);
    const bool master = ui->mb_masterdev->isChecked();
    DeviceWorker *worker = worker_.get();
    // net_addr shows the address the link went on at: the save's, once its writes went out on their link.
    worker_->post([this, worker, address_text, speed_index, master](tonalit::PanelState &state) {
        const tonalit::SaveOutcome outcome = tonalit::save(state, stext(address_text), speed_index, master);
        worker->on_window([this, address_text, outcome] {
            if (outcome.sent) {
                ui->net_addr->setText(address_text);
                if (polled_address_ >= 0) { // the poll follows the device to its new address
                    polled_address_ = tonalit::parse_int(stext(address_text));
                    silence_watch_.restart();
                }
            } else if (!outcome.refusal.empty()) {
                show_notice(qtext(outcome.refusal), QString::fromUtf8(tonalit::control_texts::error_caption));
            }
        });
    });
}

// The reset goes back to the address the link uses, which the connect and the saves before it set.
void TForm1::reset_settingsClick() {
    if (may_post())
        worker_->post([](tonalit::PanelState &state) { tonalit::reset(state); });
}

void TForm1::LogTimerTimer() {
    log_page_->take_new_lines_at_tick();
    const tonalit::ExchangeCounters counters = exchange_log_.counters();
    // Labels size themselves to their text; a right-aligned one keeps its right edge.
    const auto show_count = [](QLabel &label, std::uint64_t count) {
        const QString text = QString::number(count);
        if (label.text() == text)
            return;
        const int right = label.geometry().right();
        label.setText(text);
        label.resize(std::max(label.width(), label.sizeHint().width()), label.height());
        if (label.alignment() & Qt::AlignRight)
            label.move(right + 1 - label.width(), label.y());
    };
    show_count(*ui->Label1, counters.sent);
    show_count(*ui->Label2, counters.good);
    show_count(*ui->Label4, counters.failed);
    follow_line(false);
}

// The hint takes the tab row's free width, right of the last tab; it is no part of the tab widget's layout,
// so it changes no size.
void TForm1::place_silence_hint() {
    const QTabBar *tabs = ui->PageControl1->tabBar();
    constexpr int gap = 8;
    const int left = tabs->geometry().right() + 1 + gap;
    silence_hint_->setGeometry(left, 0, std::max(0, ui->PageControl1->width() - left - 2), tabs->height());
    silence_hint_->raise();
}

bool TForm1::eventFilter(QObject *watched, QEvent *event) {
    if (watched == ui->PageControl1 && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        place_silence_hint();
    return QWidget::eventFilter(watched, event);
}

// The statistics are copied only when an exchange was recorded since the last look (or a connect reset them).
void TForm1::follow_line(bool status_tick) {
    const std::uint64_t exchanges = exchange_log_.counters().sent;
    if (exchanges == exchanges_seen_ && !status_tick)
        return;
    exchanges_seen_ = exchanges;
    const tonalit::LineStatistics statistics = exchange_log_.statistics();
    log_page_->show_statistics(statistics, line_context_, polled_address_);
    const tonalit::AddressStatistics *polled = statistics.find(polled_address_);
    silence_watch_.look(polled);
    const bool silent = worker_->connected() && polled != nullptr && silence_watch_.silent();
    const tonalit::LineVerdict verdict =
        polled ? tonalit::line_verdict(*polled, line_context_) : tonalit::LineVerdict{};
    if (silent && tonalit::no_good_answer(verdict.condition)) {
        const QString text = qtext(verdict.text);
        if (silence_hint_->text() != text) {
            silence_hint_->setText(text);
            silence_hint_->setToolTip(text);
        }
        place_silence_hint();
        silence_hint_->show();
    } else {
        silence_hint_->hide();
    }
}

// The search opens the port of the top bar at each speed in turn, so the panel's connection is left first.
void TForm1::search_bClick() {
    if (line_held_ || search_dialog_ != nullptr)
        return;
    if (worker_->connection_state() != DeviceWorker::ConnectionState::disconnected)
        disconnect_link();
    // The speed list's items are the speeds of the register map's index.
    std::vector<int> speeds(tonalit::uart_speeds.begin(), tonalit::uart_speeds.end());
    DeviceSearchDialog dialog(
        this, ui->com_cb->currentText(), std::move(speeds), shown_item_index(*ui->uartspeed_cb),
        [this, &dialog](const tonalit::SearchRequest &request) { start_search(dialog, request); },
        [this] { search_stop_ = true; },
        [this](const QString &port, int speed, int address) { connect_found(port, speed, address); });
    search_dialog_ = &dialog;
    dialog.exec();
    search_dialog_ = nullptr;
}

// The search runs on the device thread as a connection of its own: a connect made meanwhile, or the window
// closing, closes its link and ends it within one request.
void TForm1::start_search(DeviceSearchDialog &dialog, const tonalit::SearchRequest &request) {
    search_stop_ = false;
    DeviceWorker *worker = worker_.get();
    const tonalit::Rs485Settings rs485{ui->rs485_cb->isChecked(), ui->rs485_before->value(), ui->rs485_after->value()};
    post_holding(
        [worker, request, rs485, stop = &search_stop_,
         shown = QPointer<DeviceSearchDialog>(&dialog)](tonalit::PanelState &state) {
            state.link.set_rs485(rs485); // the search's opens drive the port as a connect would
            const std::unique_ptr<tonalit::SearchView> view = posted_search_view(*worker, shown);
            const tonalit::SearchResult result = tonalit::search_devices(state.link, request, *view, *stop);
            worker->to_window([shown, result] {
                if (shown)
                    shown->show_result(result);
            });
        },
        // The search's connection ends with it: "Подключить" in the top bar then connects.
        {}, true);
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
    if (worker_->connection_state() != DeviceWorker::ConnectionState::disconnected)
        disconnect_link();
    connect_link();
}
