#include "device_search_dialog.h"

#include "ui_device_search_dialog.h"

#include "control_texts.h"
#include "device_worker.h"
#include "handshake.h"
#include "open_failure.h"
#include "window_texts.h"

#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHeaderView>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>

namespace {

constexpr int note_column = 6;
// Address, speed, master, volume, temperature, state; the note takes the rest.
constexpr int found_column_widths[note_column] = {56, 64, 56, 72, 84, 72};
constexpr int kind_role = Qt::UserRole; // on column 0: the row's FoundKind

QString value_text(const std::optional<std::uint16_t> &value) {
    return value ? QString::number(*value) : QString::fromUtf8(tonalit::control_texts::unread_value_text);
}

// A CSV field, quoted when it holds a separator, a quote or a line break.
QString csv_field(const QString &text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) && !text.contains(QLatin1Char('\n')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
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
    for (int column = 0; column < note_column; ++column)
        ui->found_list->header()->resizeSection(column, found_column_widths[column]);
    choose_file_ = [this] {
        return QFileDialog::getSaveFileName(this, QString(), QStringLiteral("devices.csv"),
                                            QStringLiteral("CSV (*.csv)"));
    };
    for (int speed : speeds_)
        ui->full_pass_speed->addItem(QString::number(speed), speed);
    ui->full_pass_speed->setCurrentIndex(
        chosen >= 0 && chosen < ui->full_pass_speed->count() ? chosen : ui->full_pass_speed->count() - 1);
    ui->search_status->setText(QString::fromUtf8(window_texts::search_port).arg(port_));
    connect(ui->search_start, &QPushButton::clicked, this, &DeviceSearchDialog::start);
    connect(ui->search_stop, &QPushButton::clicked, this, &DeviceSearchDialog::stop);
    connect(ui->search_connect, &QPushButton::clicked, this, &DeviceSearchDialog::connect_chosen);
    connect(ui->search_close, &QPushButton::clicked, this, &DeviceSearchDialog::reject);
    connect(ui->search_save, &QPushButton::clicked, this, &DeviceSearchDialog::save_csv);
    connect(ui->found_list, &QTreeWidget::itemSelectionChanged, this,
            [this] { ui->search_connect->setEnabled(connectable()); });
    auto *copy = new QShortcut(QKeySequence::Copy, ui->found_list); // owned by the list
    copy->setContext(Qt::WidgetWithChildrenShortcut);
    connect(copy, &QShortcut::activated, this, &DeviceSearchDialog::copy_rows);
}

bool DeviceSearchDialog::connectable() const {
    const QList<QTreeWidgetItem *> chosen = ui->found_list->selectedItems();
    return !running_ && chosen.size() == 1 &&
           chosen.front()->data(0, kind_role).toInt() == static_cast<int>(tonalit::FoundKind::device);
}

QString DeviceSearchDialog::rows_text(bool selected_only, QChar separator) const {
    const QTreeWidget &list = *ui->found_list;
    const auto line = [&](const QStringList &cells) {
        QStringList fields;
        for (const QString &cell : cells)
            fields << (separator == QLatin1Char(',') ? csv_field(cell) : cell);
        return fields.join(separator) + QLatin1Char('\n');
    };
    QStringList header;
    for (int column = 0; column < list.columnCount(); ++column)
        header << list.headerItem()->text(column);
    QString text = line(header);
    for (int i = 0; i < list.topLevelItemCount(); ++i) {
        const QTreeWidgetItem *row = list.topLevelItem(i);
        if (selected_only && !row->isSelected())
            continue;
        QStringList cells;
        for (int column = 0; column < list.columnCount(); ++column)
            cells << row->text(column);
        text += line(cells);
    }
    return text;
}

// The chosen rows, or all of them when none is chosen, as tab-separated lines that a spreadsheet takes in.
void DeviceSearchDialog::copy_rows() const {
    if (ui->found_list->topLevelItemCount() == 0)
        return;
    QGuiApplication::clipboard()->setText(rows_text(!ui->found_list->selectedItems().isEmpty(), QLatin1Char('\t')));
}

void DeviceSearchDialog::save_csv() {
    const QString path = choose_file_();
    if (path.isEmpty())
        return;
    const QByteArray text = rows_text(false, QLatin1Char(',')).toUtf8();
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush())
        ui->search_status->setText(
            QString::fromUtf8(window_texts::search_list_not_saved).arg(path, file.errorString()));
}

DeviceSearchDialog::~DeviceSearchDialog() = default;

void DeviceSearchDialog::show_running(bool on) {
    running_ = on;
    for (QWidget *control : {static_cast<QWidget *>(ui->search_start), static_cast<QWidget *>(ui->full_pass),
                             static_cast<QWidget *>(ui->full_pass_speed)})
        control->setEnabled(!on);
    ui->search_stop->setEnabled(on);
    ui->search_connect->setEnabled(connectable());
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
    ui->search_status->setText(QString::fromStdString(tonalit::search_progress_text(p)));
}

// A row found again for its address at the same line speed replaces that row.
void DeviceSearchDialog::add_row(const tonalit::FoundDevice &device) {
    const bool is_device = device.kind == tonalit::FoundKind::device;
    const QStringList cells = {QString::number(device.address),
                               QString::number(device.speed),
                               is_device ? QString::fromUtf8(device.master ? window_texts::yes : window_texts::no)
                                         : QString(),
                               is_device ? value_text(device.volume) : QString(),
                               is_device ? value_text(device.temperature) : QString(),
                               is_device ? value_text(device.state) : QString(),
                               QString::fromStdString(tonalit::found_note(device))};
    QTreeWidgetItem *row = nullptr;
    for (int i = 0; i < ui->found_list->topLevelItemCount() && row == nullptr; ++i)
        if (ui->found_list->topLevelItem(i)->text(0) == cells[0] &&
            ui->found_list->topLevelItem(i)->text(1) == cells[1])
            row = ui->found_list->topLevelItem(i);
    if (row == nullptr) {
        row = new QTreeWidgetItem(cells);
        ui->found_list->addTopLevelItem(row); // the list owns its rows
    } else {
        for (int column = 0; column < cells.size(); ++column)
            row->setText(column, cells[column]);
    }
    row->setData(0, kind_role, static_cast<int>(device.kind));
    row->setToolTip(note_column, cells[note_column]);
    ui->search_connect->setEnabled(connectable());
}

void DeviceSearchDialog::show_result(const tonalit::SearchResult &result) {
    ui->search_progress->setValue(ui->search_progress->maximum());
    QString text;
    if (result.open_failed) {
        // One line, as every status of the search.
        text = QString::fromStdString(tonalit::open_failure(port_.toStdString(), result.open_errno).text(" "));
    } else {
        text = result.devices.empty() ? QString::fromUtf8(window_texts::search_none_found)
                                      : QString::fromStdString(tonalit::search_summary(result)) + QLatin1Char('.');
        if (result.stopped)
            text = QString::fromUtf8(window_texts::search_stopped) + text;
    }
    ui->search_status->setText(text);
    // The first device row is chosen for "Подключить".
    if (ui->found_list->selectedItems().isEmpty()) {
        for (int i = 0; i < ui->found_list->topLevelItemCount(); ++i) {
            QTreeWidgetItem *row = ui->found_list->topLevelItem(i);
            if (row->data(0, kind_role).toInt() == static_cast<int>(tonalit::FoundKind::device)) {
                ui->found_list->setCurrentItem(row);
                break;
            }
        }
    }
    show_running(false);
    if (close_when_ended_) {
        QDialog::reject();
        return;
    }
    if (finished_hook_)
        finished_hook_();
}

void DeviceSearchDialog::connect_chosen() {
    if (!connectable())
        return;
    const QList<QTreeWidgetItem *> chosen = ui->found_list->selectedItems();
    const int address = chosen.front()->text(0).toInt();
    const int speed = chosen.front()->text(1).toInt();
    accept();
    connect_to_(port_, speed, address);
}
