#include "exchange_log_page.h"

#include "ui_exchange_log_page.h"

#include "window_texts.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QScrollBar>
#include <QSignalBlocker>

namespace {

constexpr int exchange_column_width = 340;
// The statistics table shows this many address rows before it scrolls.
constexpr int statistics_rows_shown = 2;

QString qtext(const std::string &text) { return QString::fromStdString(text); }

// Every refresh of a shown view repaints all its visible rows and lays out all its rows, up to 10 000,
// whether one line came or fifty: while shown it takes new lines this often, not at every tick.
constexpr qint64 shown_refresh_ms = 1000;

} // namespace

ExchangeLogPage::ExchangeLogPage(tonalit::ExchangeLog &log, Notice notice, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::ExchangeLogPage>()), log_(log), notice_(std::move(notice)) {
    ui->setupUi(this);
    ui->log_view->setModel(&lines_);
    ui->log_view->header()->resizeSection(ExchangeLogModel::exchange_column, exchange_column_width);
    QTreeView &table = *ui->stats_view;
    table.setModel(&statistics_rows_);
    table.header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    table.header()->setStretchLastSection(true);
    const int row_height = table.fontMetrics().height() + 4;
    table.setFixedHeight(table.header()->sizeHint().height() + statistics_rows_shown * row_height +
                         2 * table.frameWidth());
    folder_ = QDir::homePath();
    choose_file_ = [this] {
        return QFileDialog::getSaveFileName(this, QString(), QStringLiteral("exchange.txt"),
                                            QString::fromUtf8(window_texts::log_file_filter));
    };
    choose_folder_ = [this] {
        return QFileDialog::getExistingDirectory(this, QString::fromUtf8(window_texts::log_folder_dialog), folder_);
    };
    connect(ui->log_pause, &QPushButton::toggled, this, [this](bool on) {
        if (!on)
            take_new_lines();
    });
    connect(ui->log_clear, &QPushButton::clicked, this, &ExchangeLogPage::clear);
    connect(ui->log_save, &QPushButton::clicked, this, &ExchangeLogPage::save);
    connect(ui->log_to_file, &QPushButton::toggled, this, &ExchangeLogPage::set_file_logging);
    connect(ui->log_failed_only, &QCheckBox::toggled, this, &ExchangeLogPage::set_failed_only);
    connect(ui->stats_view->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &ExchangeLogPage::show_verdict);
    ui->verdict_box->installEventFilter(this);
    // Whether the view follows the end is the operator's choice, seen where he scrolls: a view that shrinks
    // (the verdict above it taking a second line, a smaller window) moves the end away from a value that
    // stays, so the end is looked for when the range changes, not read off the bar at the next lines.
    QTreeView *view = ui->log_view;
    QScrollBar *bar = view->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, view, bar](int value) {
        if (view->isVisible())
            follow_end_ = value == bar->maximum();
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, view, bar](int, int maximum) {
        if (follow_end_ && view->isVisible())
            bar->setValue(maximum);
    });
}

// The view's bar still signals while QWidget's destructor takes the children down, when this page is gone.
ExchangeLogPage::~ExchangeLogPage() { ui->log_view->verticalScrollBar()->disconnect(this); }

bool ExchangeLogPage::paused() const { return ui->log_pause->isChecked(); }

void ExchangeLogPage::set_file_chooser(FileChooser chooser) { choose_file_ = std::move(chooser); }

void ExchangeLogPage::set_folder_chooser(FileChooser chooser) { choose_folder_ = std::move(chooser); }

void ExchangeLogPage::take_new_lines_at_tick() {
    if (ui->log_view->isVisible() && shown_refresh_.isValid() && shown_refresh_.elapsed() < shown_refresh_ms)
        return;
    take_new_lines();
}

void ExchangeLogPage::take_new_lines() {
    follow_file();
    if (paused())
        return;
    const tonalit::LogEntries entries = log_.take_new();
    if (entries.empty())
        return;
    QTreeView &view = *ui->log_view;
    // A hidden view is not laid out, so its scroll bar says nothing new: it keeps following the end if it did.
    const bool shown = view.isVisible();
    QPersistentModelIndex top;
    if (shown) {
        if (!follow_end_)
            top = view.indexAt(QPoint(0, 0));
        shown_refresh_.start();
    }
    lines_.append(entries);
    // Scrolling lays out every row of the view: done only while the page is shown, and once when it is shown.
    // Scrolled up, the operator keeps the lines he is reading while the oldest go at the front.
    if (follow_end_ && shown)
        view.scrollToBottom();
    else if (top.isValid())
        view.scrollTo(top, QAbstractItemView::PositionAtTop);
}

void ExchangeLogPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (follow_end_)
        ui->log_view->scrollToBottom();
}

void ExchangeLogPage::clear() {
    log_.clear();
    lines_.clear();
}

// The whole kept log, paused and filtered lines included, one exchange a line: the decoded text, a tab, the
// bytes; the first line says when, where and by what.
void ExchangeLogPage::save() {
    const QString path = choose_file_();
    if (path.isEmpty())
        return;
    QByteArray text = QByteArray::fromStdString(log_.header_line()) + '\n';
    for (const tonalit::LogLine &line : log_.lines())
        text += QByteArray::fromStdString(tonalit::file_line(line)) + '\n';
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush())
        notice_(QString::fromUtf8(window_texts::log_not_saved).arg(path, file.errorString()));
}

void ExchangeLogPage::set_file_logging(bool on) {
    const QSignalBlocker blocker(ui->log_to_file);
    if (!on) {
        log_.stop_file();
        ui->log_to_file->setChecked(false);
        ui->log_file_l->clear();
        ui->log_file_l->setToolTip(QString());
        return;
    }
    const QString folder = choose_folder_();
    if (folder.isEmpty()) {
        ui->log_to_file->setChecked(false);
        return;
    }
    folder_ = folder;
    stall_told_ = false;
    const std::string refusal = log_.start_file_in_folder(folder.toStdString());
    ui->log_to_file->setChecked(refusal.empty());
    if (!refusal.empty()) {
        notice_(qtext(refusal));
        return;
    }
    follow_file();
}

// Asks the writer how it goes and never waits on it: a write that fails or stalls is told once, and the lines
// that never reached the file are counted beside its name.
void ExchangeLogPage::follow_file() {
    if (!ui->log_to_file->isChecked())
        return;
    const tonalit::LogWriterState state = log_.file_state();
    const QString unwritten =
        state.unwritten > 0 ? QString::fromUtf8(window_texts::log_file_unwritten).arg(state.unwritten) : QString();
    const std::string error = log_.take_file_error();
    if (!error.empty()) {
        const QSignalBlocker blocker(ui->log_to_file);
        ui->log_to_file->setChecked(false);
        ui->log_file_l->setText(QString::fromUtf8(window_texts::log_file_stopped));
        ui->log_file_l->setToolTip(qtext(error));
        QString text = qtext(error);
        if (!unwritten.isEmpty())
            text += QLatin1Char(' ') + unwritten;
        notice_(text + QLatin1Char('\n') + QString::fromUtf8(window_texts::log_goes_on));
        return;
    }
    const QString path = qtext(state.path);
    QStringList trouble;
    if (state.stalled)
        trouble << QString::fromUtf8(window_texts::log_file_stalled_mark);
    if (state.unwritten > 0)
        trouble << QString::fromUtf8(window_texts::log_file_unwritten_mark).arg(state.unwritten);
    const QString marks = trouble.join(QStringLiteral(" · "));
    const QString shown = marks.isEmpty() ? QFileInfo(path).fileName() : marks;
    const QString tip = marks.isEmpty() ? path : path + QLatin1Char('\n') + marks;
    if (ui->log_file_l->text() != shown || ui->log_file_l->toolTip() != tip) {
        ui->log_file_l->setText(shown);
        ui->log_file_l->setToolTip(tip);
    }
    // Told before the box, whose own event loop runs the timer that comes here again.
    if ((state.stalled || state.unwritten > 0) && !stall_told_) {
        stall_told_ = true;
        notice_(QString::fromUtf8(window_texts::log_file_stalled).arg(path));
    }
}

void ExchangeLogPage::set_failed_only(bool on) {
    {
        const QSignalBlocker blocker(ui->log_failed_only);
        ui->log_failed_only->setChecked(on);
    }
    lines_.set_failed_only(on);
    ui->log_view->scrollToBottom();
}

void ExchangeLogPage::show_statistics(const tonalit::LineStatistics &statistics, const tonalit::LineContext &context,
                                      int main_address) {
    statistics_ = statistics;
    context_ = context;
    main_address_ = main_address;
    statistics_rows_.show(statistics);
    show_verdict();
}

void ExchangeLogPage::show_verdict() {
    const QModelIndexList selected = ui->stats_view->selectionModel()->selectedIndexes();
    const int address = selected.isEmpty() ? main_address_ : statistics_rows_.address_at(selected.front().row());
    const tonalit::AddressStatistics *s = statistics_.find(address);
    if (s == nullptr && !statistics_.addresses().empty())
        s = &statistics_.addresses().front();
    const QString text = s ? qtext(tonalit::line_verdict(*s, context_).text) : QString();
    if (ui->verdict_l->text() != text) {
        ui->verdict_l->setText(text);
        place_verdict();
    }
}

// The verdict's numbers change at every tick while the device is busy. A label in the page's layout would
// lay out the page, and with it the tab widget, which then repaints the whole page at each new text: in its
// box of its own, outside any layout, a new text repaints the label alone, and the page is laid out only when
// the text takes another number of lines.
void ExchangeLogPage::place_verdict() {
    QWidget &box = *ui->verdict_box;
    QLabel &label = *ui->verdict_l;
    // As a layout would size it: a label without text has no height for a width, only its hint.
    const int height = label.hasHeightForWidth() ? label.heightForWidth(box.width()) : label.sizeHint().height();
    label.setGeometry(0, 0, box.width(), height);
    if (height != box.height())
        box.setFixedHeight(height);
}

bool ExchangeLogPage::eventFilter(QObject *watched, QEvent *event) {
    if (watched == ui->verdict_box && event->type() == QEvent::Resize)
        place_verdict();
    return QWidget::eventFilter(watched, event);
}

QString ExchangeLogPage::verdict_text() const { return ui->verdict_l->text(); }
