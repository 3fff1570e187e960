#include "device_search_dialog.h"

#include "ui_device_search_dialog.h"

#include "handshake.h"
#include "open_failure.h"

#include <QHeaderView>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>

namespace {

constexpr int found_column_width = 88;

QString value_text(const std::optional<std::uint16_t> &value) {
    return value ? QString::number(*value) : QString::fromUtf8(tonalit::unread_value_text);
}

} // namespace

// The search runs on a thread of its own; what it reports is shown through queued calls, so the dialog
// stays live and "Стоп" is taken at once.
class DeviceSearchDialog::PostingView : public tonalit::SearchView {
public:
    explicit PostingView(DeviceSearchDialog *dialog) : dialog_(dialog) {}
    void progress(const tonalit::SearchProgress &progress) override {
        QMetaObject::invokeMethod(
            dialog_, [d = dialog_, progress] { d->show_progress(progress); }, Qt::QueuedConnection);
    }
    void found(const tonalit::FoundDevice &device) override {
        QMetaObject::invokeMethod(
            dialog_, [d = dialog_, device] { d->add_row(device); }, Qt::QueuedConnection);
    }

private:
    DeviceSearchDialog *dialog_;
};

DeviceSearchDialog::DeviceSearchDialog(QWidget *parent, QString port, std::vector<int> speeds, int chosen,
                                       ConnectTo connect_to, tonalit::Link::ExchangeObserver observer)
    : QDialog(parent), ui(std::make_unique<Ui::DeviceSearchDialog>()), port_(std::move(port)),
      speeds_(std::move(speeds)), connect_to_(std::move(connect_to)), observer_(std::move(observer)) {
    ui->setupUi(this);
    setWindowModality(Qt::WindowModal);
    for (int column = 0; column < ui->found_list->columnCount(); ++column)
        ui->found_list->header()->resizeSection(column, found_column_width);
    for (int speed : speeds_)
        ui->full_pass_speed->addItem(QString::number(speed), speed);
    ui->full_pass_speed->setCurrentIndex(
        chosen >= 0 && chosen < ui->full_pass_speed->count() ? chosen : ui->full_pass_speed->count() - 1);
    ui->search_status->setText(QStringLiteral("Порт %1").arg(port_));
    connect(ui->search_start, &QPushButton::clicked, this, &DeviceSearchDialog::start);
    connect(ui->search_stop, &QPushButton::clicked, this, &DeviceSearchDialog::stop);
    connect(ui->search_connect, &QPushButton::clicked, this, &DeviceSearchDialog::connect_chosen);
    connect(ui->search_close, &QPushButton::clicked, this, &DeviceSearchDialog::reject);
    connect(ui->found_list, &QTreeWidget::itemSelectionChanged, this,
            [this] { ui->search_connect->setEnabled(!running() && !ui->found_list->selectedItems().isEmpty()); });
}

DeviceSearchDialog::~DeviceSearchDialog() {
    stop_ = true;
    join_worker();
}

void DeviceSearchDialog::join_worker() {
    if (worker_.joinable())
        worker_.join();
}

void DeviceSearchDialog::start() {
    if (running())
        return;
    join_worker();
    tonalit::SearchRequest request;
    request.port = port_.toStdString();
    request.speeds = speeds_;
    if (ui->full_pass->isChecked())
        request.full_pass_speed = ui->full_pass_speed->currentData().toInt();
    ui->found_list->clear();
    ui->search_progress->setValue(0);
    for (QWidget *control : {static_cast<QWidget *>(ui->search_start), static_cast<QWidget *>(ui->search_connect),
                             static_cast<QWidget *>(ui->full_pass), static_cast<QWidget *>(ui->full_pass_speed)})
        control->setEnabled(false);
    ui->search_stop->setEnabled(true);
    stop_ = false;
    finished_ = false;
    worker_ = std::thread([this, request] {
        tonalit::Link link;
        link.set_exchange_observer(observer_);
        PostingView view(this);
        const tonalit::SearchResult result = tonalit::search_devices(link, request, view, stop_);
        QMetaObject::invokeMethod(
            this, [this, result] { show_result(result); }, Qt::QueuedConnection);
    });
}

void DeviceSearchDialog::stop() { stop_ = true; }

void DeviceSearchDialog::reject() {
    stop_ = true;
    join_worker();
    QDialog::reject();
}

void DeviceSearchDialog::show_progress(const tonalit::SearchProgress &p) {
    ui->search_progress->setMaximum(p.total);
    ui->search_progress->setValue(p.done);
    ui->search_status->setText(p.full_pass ? QStringLiteral("Скорость %1: адрес %2 из 247").arg(p.speed).arg(p.address)
                                           : QStringLiteral("Скорость %1: адрес %2").arg(p.speed).arg(p.address));
}

// A device found again at the speed it reports replaces its row.
void DeviceSearchDialog::add_row(const tonalit::FoundDevice &device) {
    const QStringList cells = {QString::number(device.address),
                               QString::number(device.speed),
                               device.master ? QStringLiteral("да") : QStringLiteral("нет"),
                               value_text(device.volume),
                               value_text(device.temperature),
                               value_text(device.state)};
    for (int i = 0; i < ui->found_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem *row = ui->found_list->topLevelItem(i);
        if (row->text(0) == cells[0]) {
            for (int column = 0; column < cells.size(); ++column)
                row->setText(column, cells[column]);
            return;
        }
    }
    ui->found_list->addTopLevelItem(new QTreeWidgetItem(cells)); // the list owns its rows
}

void DeviceSearchDialog::show_result(const tonalit::SearchResult &result) {
    join_worker();
    finished_ = true;
    ui->search_progress->setValue(ui->search_progress->maximum());
    QString text;
    if (result.open_failed) {
        const std::string detail = tonalit::open_failure_detail(port_.toStdString(), result.open_errno);
        text = QString::fromUtf8(tonalit::open_failure_text) +
               (detail.empty() ? QString() : ' ' + QString::fromStdString(detail));
    } else {
        text = result.devices.empty() ? QStringLiteral("Устройства не найдены.")
                                      : QStringLiteral("Найдено устройств: %1.").arg(result.devices.size());
        if (result.stopped)
            text = QStringLiteral("Поиск остановлен. ") + text;
    }
    ui->search_status->setText(text);
    for (QWidget *control : {static_cast<QWidget *>(ui->search_start), static_cast<QWidget *>(ui->full_pass),
                             static_cast<QWidget *>(ui->full_pass_speed)})
        control->setEnabled(true);
    ui->search_stop->setEnabled(false);
    if (ui->found_list->topLevelItemCount() > 0 && ui->found_list->selectedItems().isEmpty())
        ui->found_list->setCurrentItem(ui->found_list->topLevelItem(0));
    ui->search_connect->setEnabled(!ui->found_list->selectedItems().isEmpty());
    if (finished_hook_)
        finished_hook_();
}

void DeviceSearchDialog::connect_chosen() {
    const QList<QTreeWidgetItem *> chosen = ui->found_list->selectedItems();
    if (running() || chosen.isEmpty())
        return;
    const int address = chosen.front()->text(0).toInt();
    const int speed = chosen.front()->text(1).toInt();
    accept();
    connect_to_(port_, speed, address);
}
