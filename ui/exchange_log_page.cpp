#include "exchange_log_page.h"

#include "ui_exchange_log_page.h"

#include "window_texts.h"

#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QScrollBar>

namespace {

constexpr int exchange_column_width = 340;

} // namespace

ExchangeLogPage::ExchangeLogPage(tonalit::ExchangeLog &log, Notice notice, QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::ExchangeLogPage>()), log_(log), notice_(std::move(notice)) {
    ui->setupUi(this);
    ui->log_view->header()->resizeSection(0, exchange_column_width);
    choose_file_ = [this] {
        return QFileDialog::getSaveFileName(this, QString(), QStringLiteral("exchange.txt"),
                                            QString::fromUtf8(window_texts::log_file_filter));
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

void ExchangeLogPage::take_new_lines() {
    if (paused())
        return;
    std::vector<tonalit::LogLine> lines = log_.take_new();
    if (lines.empty())
        return;
    QTreeWidget &view = *ui->log_view;
    QScrollBar *bar = view.verticalScrollBar();
    const bool at_end = bar->value() == bar->maximum();
    QList<QTreeWidgetItem *> items;
    items.reserve(static_cast<int>(lines.size()));
    for (const tonalit::LogLine &line : lines) {
        const QString hex = QString::fromStdString(line.hex);
        items.append(new QTreeWidgetItem({QString::fromStdString(line.text), hex}));
        items.back()->setToolTip(1, hex); // a long write's frame does not fit the column
    }
    view.addTopLevelItems(items); // the view takes ownership
    const int excess = view.topLevelItemCount() - static_cast<int>(tonalit::ExchangeLog::capacity);
    for (int i = 0; i < excess; ++i)
        std::unique_ptr<QTreeWidgetItem>(view.takeTopLevelItem(0)); // a taken item is no longer the view's
    if (at_end)
        view.scrollToBottom();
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
        notice_(QString::fromUtf8(window_texts::log_not_saved).arg(path, file.errorString()));
}
