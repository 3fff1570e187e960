#include "device_search_dialog.h"

#include "ui_device_search_dialog.h"

#include "device_worker.h"
#include "handshake.h"
#include "open_failure.h"
#include "window_texts.h"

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

namespace {

class PostedSearchView : public tonalit::SearchView {
public:
    PostedSearchView(DeviceWorker &worker, QPointer<DeviceSearchDialog> dialog)
        : worker_(worker), dialog_(std::move(dialog)) {}
    void progress(const tonalit::SearchProgress &progress) override {
        worker_.to_window([dialog = dialog_, progress] {
            if (dialog)
                dialog->show_progress(progress);
        });
    }
    void found(const tonalit::FoundDevice &device) override {
        worker_.to_window([dialog = dialog_, device] {
            if (dialog)
                dialog->add_row(device);
        });
    }

private:
    DeviceWorker &worker_;
    QPointer<DeviceSearchDialog> dialog_;
};

} // namespace

std::unique_ptr<tonalit::SearchView> posted_search_view(DeviceWorker &worker, QPointer<DeviceSearchDialog> dialog) {
    return std::make_unique<PostedSearchView>(worker, std::move(dialog));
}

DeviceSearchDialog::DeviceSearchDialog(QWidget *parent, QString port, std::vector<int> speeds, int chosen, Start start,
                                       Stop stop, ConnectTo connect_to)
    : QDialog(parent), ui(std::make_unique<Ui::DeviceSearchDialog>()), port_(std::move(port)),
      speeds_(std::move(speeds)), start_(std::move(start)), stop_(std::move(stop)), connect_to_(std::move(connect_to)) {
    ui->setupUi(this);
    setWindowModality(Qt::WindowModal);
    for (int column = 0; column < ui->found_list->columnCount(); ++column)
        ui->found_list->header()->resizeSection(column, found_column_width);
    for (int speed : speeds_)
        ui->full_pass_speed->addItem(QString::number(speed), speed);
    ui->full_pass_speed->setCurrentIndex(
        chosen >= 0 && chosen < ui->full_pass_speed->count() ? chosen : ui->full_pass_speed->count() - 1);
    ui->search_status->setText(QString::fromUtf8(window_texts::search_port).arg(port_));
    connect(ui->search_start, &QPushButton::clicked, this, &DeviceSearchDialog::start);
    connect(ui->search_stop, &QPushButton::clicked, this, &DeviceSearchDialog::stop);
    connect(ui->search_connect, &QPushButton::clicked, this, &DeviceSearchDialog::connect_chosen);
    connect(ui->search_close, &QPushButton::clicked, this, &DeviceSearchDialog::reject);
    connect(ui->found_list, &QTreeWidget::itemSelectionChanged, this,
            [this] { ui->search_connect->setEnabled(!running_ && !ui->found_list->selectedItems().isEmpty()); });
}

DeviceSearchDialog::~DeviceSearchDialog() = default;

void DeviceSearchDialog::show_running(bool on) {
    running_ = on;
    for (QWidget *control : {static_cast<QWidget *>(ui->search_start), static_cast<QWidget *>(ui->full_pass),
                             static_cast<QWidget *>(ui->full_pass_speed)})
        control->setEnabled(!on);
    ui->search_stop->setEnabled(on);
    ui->search_connect->setEnabled(!on && !ui->found_list->selectedItems().isEmpty());
}

void DeviceSearchDialog::start() {
    if (running_)
        return;
    tonalit::SearchRequest request;
    request.port = port_.toStdString();
    request.speeds = speeds_;
    if (ui->full_pass->isChecked())
        request.full_pass_speed = ui->full_pass_speed->currentData().toInt();
    ui->found_list->clear();
    ui->search_progress->setValue(0);
    show_running(true);
    start_(request);
}

void DeviceSearchDialog::stop() {
    if (running_)
        stop_();
}

void DeviceSearchDialog::reject() {
    if (!running_) {
        QDialog::reject();
        return;
    }
    close_when_ended_ = true;
    stop_();
}

void DeviceSearchDialog::close_now() {
    show_running(false);
    QDialog::reject();
}

void DeviceSearchDialog::show_progress(const tonalit::SearchProgress &p) {
    ui->search_progress->setMaximum(p.total);
    ui->search_progress->setValue(p.done);
    ui->search_status->setText(
        QString::fromUtf8(p.full_pass ? window_texts::search_full_pass_at : window_texts::search_at)
            .arg(p.speed)
            .arg(p.address));
}

// A device found again at the speed it reports replaces its row.
void DeviceSearchDialog::add_row(const tonalit::FoundDevice &device) {
    const QStringList cells = {QString::number(device.address),
                               QString::number(device.speed),
                               QString::fromUtf8(device.master ? window_texts::yes : window_texts::no),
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
    ui->search_progress->setValue(ui->search_progress->maximum());
    QString text;
    if (result.open_failed) {
        const std::string detail = tonalit::open_failure_detail(port_.toStdString(), result.open_errno);
        text = QString::fromUtf8(tonalit::open_failure_text) +
               (detail.empty() ? QString() : ' ' + QString::fromStdString(detail));
    } else {
        text = result.devices.empty() ? QString::fromUtf8(window_texts::search_none_found)
                                      : QString::fromUtf8(window_texts::search_found).arg(result.devices.size());
        if (result.stopped)
            text = QString::fromUtf8(window_texts::search_stopped) + text;
    }
    ui->search_status->setText(text);
    if (ui->found_list->topLevelItemCount() > 0 && ui->found_list->selectedItems().isEmpty())
        ui->found_list->setCurrentItem(ui->found_list->topLevelItem(0));
    show_running(false);
    if (close_when_ended_) {
        QDialog::reject();
        return;
    }
    if (finished_hook_)
        finished_hook_();
}

void DeviceSearchDialog::connect_chosen() {
    const QList<QTreeWidgetItem *> chosen = ui->found_list->selectedItems();
    if (running_ || chosen.isEmpty())
        return;
    const int address = chosen.front()->text(0).toInt();
    const int speed = chosen.front()->text(1).toInt();
    accept();
    connect_to_(port_, speed, address);
}
