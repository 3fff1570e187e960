#include "exchange_log_page.h"

#include "ui_exchange_log_page.h"

#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QScrollBar>

namespace {

constexpr int exchange_column_width = 340;
// A chunk's frame is 257 bytes, 771 characters of hex, all laid out and elided at every repaint of its row.
// The row shows its start and its end (the CRC and the answer), more than the column holds at any width; the
// tooltip and the saved file have the whole.
constexpr int hex_shown_end = 72;
// Every refresh of a shown view repaints all its visible rows and lays out all its rows, up to 10 000,
// whether one line came or fifty: while shown it takes new lines this often, not at every tick.
constexpr qint64 shown_refresh_ms = 1000;

QString shown_hex(const QString &hex) {
    if (hex.size() <= 2 * hex_shown_end + 3)
        return hex;
    return hex.left(hex_shown_end) + QStringLiteral(" … ") + hex.right(hex_shown_end);
}

} // namespace

ExchangeLogPage::ExchangeLogPage(tonalit::ExchangeLog &log, Notice notice, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::ExchangeLogPage>()), log_(log), notice_(std::move(notice)) {
    ui->setupUi(this);
    ui->log_view->header()->resizeSection(0, exchange_column_width);
    choose_file_ = [this] {
        return QFileDialog::getSaveFileName(this, QString(), QStringLiteral("exchange.txt"),
                                            QStringLiteral("Текст (*.txt)"));
    };
    connect(ui->log_pause, &QPushButton::toggled, this, [this](bool on) {
        if (!on)
            take_new_lines();
    });
    connect(ui->log_clear, &QPushButton::clicked, this, &ExchangeLogPage::clear);
    connect(ui->log_save, &QPushButton::clicked, this, &ExchangeLogPage::save);
}

ExchangeLogPage::~ExchangeLogPage() = default;

bool ExchangeLogPage::paused() const { return ui->log_pause->isChecked(); }

void ExchangeLogPage::set_file_chooser(FileChooser chooser) { choose_file_ = std::move(chooser); }

void ExchangeLogPage::take_new_lines_at_tick() {
    if (ui->log_view->isVisible() && shown_refresh_.isValid() && shown_refresh_.elapsed() < shown_refresh_ms)
        return;
    take_new_lines();
}

void ExchangeLogPage::take_new_lines() {
    if (paused())
        return;
    std::vector<tonalit::LogLine> lines = log_.take_new();
    if (lines.empty())
        return;
    QTreeWidget &view = *ui->log_view;
    // A hidden view is not laid out, so its scroll bar says nothing new: it keeps following the end if it did.
    const bool shown = view.isVisible();
    if (shown) {
        const QScrollBar *bar = view.verticalScrollBar();
        follow_end_ = bar->value() == bar->maximum();
        shown_refresh_.start();
    }
    QList<QTreeWidgetItem *> items;
    items.reserve(static_cast<int>(lines.size()));
    for (const tonalit::LogLine &line : lines) {
        const QString hex = QString::fromStdString(line.hex);
        items.append(new QTreeWidgetItem({QString::fromStdString(line.text), shown_hex(hex)}));
        items.back()->setToolTip(1, hex); // a long write's frame does not fit the column
        // Spares the view's layout a question per row: a log line never has children.
        items.back()->setFlags(items.back()->flags() | Qt::ItemNeverHasChildren);
    }
    view.addTopLevelItems(items); // the view takes ownership
    const int excess = view.topLevelItemCount() - static_cast<int>(tonalit::ExchangeLog::capacity);
    for (int i = 0; i < excess; ++i)
        std::unique_ptr<QTreeWidgetItem>(view.takeTopLevelItem(0)); // a taken item is no longer the view's
    // Scrolling lays out every row of the view: done only while the page is shown, and once when it is shown.
    if (follow_end_ && shown)
        view.scrollToBottom();
}

void ExchangeLogPage::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    if (follow_end_)
        ui->log_view->scrollToBottom();
}

void ExchangeLogPage::clear() {
    log_.clear();
    ui->log_view->clear();
}

// The whole kept log, paused lines included, one exchange a line: the decoded text, a tab, the bytes.
void ExchangeLogPage::save() {
    const QString path = choose_file_();
    if (path.isEmpty())
        return;
    QByteArray text;
    for (const tonalit::LogLine &line : log_.lines())
        text += QByteArray::fromStdString(line.text) + '\t' + QByteArray::fromStdString(line.hex) + '\n';
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size() || !file.flush())
        notice_(QStringLiteral("Не удалось сохранить журнал в файл %1: %2").arg(path, file.errorString()));
}
