#include "tform1.h"

#include "ui_tform1.h"

#include "connection.h"
#include "handshake.h"
#include "panel_application.h"
#include "port_name.h"
#include "status_poll.h"
#include "tform2.h"

#include <QCloseEvent>
#include <QHeaderView>
#include <QSerialPortInfo>
#include <QTimer>

#include <set>

namespace {

constexpr int poll_interval_ms = 1000;
const char *const caption_connected = "Завершить сеанс";
const char *const caption_disconnected = "Cоединение"; // the first letter is a Latin C
const char *const open_failure_text = "Не могу открыть COM порт!";
constexpr int size_column_width = 100;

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
    offer_system_ports();

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(poll_interval_ms);
    Form2 = new TForm2(this);
    connect_handlers();
    Timer1->start();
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

// Ports the system reports (USB adapters and the like) follow the nine COM items; a port that one
// of the offered names already opens is not offered twice.
void TForm1::offer_system_ports() {
    QComboBox &box = *ui->com_cb;
    std::set<std::string> opened;
    for (int i = 0; i < box.count(); ++i)
        opened.insert(tonalit::system_port_name(stext(box.itemText(i))));
    for (const QSerialPortInfo &port : QSerialPortInfo::availablePorts()) {
        const std::string location = stext(port.systemLocation());
        std::string name = stext(port.portName());
        if (tonalit::system_port_name(name) != location)
            name = location;
        if (!tonalit::port_name_acceptable(name) || !opened.insert(location).second)
            continue;
        box.addItem(qtext(name));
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
    const tonalit::ConnectOutcome outcome = tonalit::connect(state_, request);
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
        show_error(QString::fromUtf8(open_failure_text));
        break;
    case tonalit::ConnectResult::open_failed:
        show_error(QString::fromUtf8(open_failure_text));
        ui->mb_masterdev->setChecked(false);
        reset_status_labels();
        break;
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
void TForm1::closeEvent(QCloseEvent *event) {
    FormDestroy();
    QWidget::closeEvent(event);
}

void TForm1::Button3Click() {}

void TForm1::Button5Click() {}

void TForm1::Button6Click() {}

void TForm1::Button8Click() {}

void TForm1::Button14Click() {}

void TForm1::Button15Click() {}

void TForm1::Button18Click() {}

void TForm1::Button19Click() {}

void TForm1::Button20Click() {}

void TForm1::reset_settingsClick() {}
