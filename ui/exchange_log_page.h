#pragma once
// The page "Журнал обмена": the exchange log's lines as they come, with pause, clear and save as text, the
// writing to a file as they come, the filter that shows only failed exchanges, and the line's statistics
// per address with their verdict above the lines.

#include "exchange_log.h"
#include "exchange_log_model.h"
#include "line_statistics_model.h"
#include "line_verdict.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace Ui {
class ExchangeLogPage;
}

class ExchangeLogPage : public QWidget {
    Q_OBJECT
public:
    using FileChooser = std::function<QString()>;
    using Notice = std::function<void(const QString &text)>;

    ExchangeLogPage(tonalit::ExchangeLog &log, Notice notice, QWidget *parent = nullptr);
    ~ExchangeLogPage() override;

    // Shows the lines recorded since the last call; while paused they wait in the log (its last
    // capacity of them) and come when the pause ends.
    void take_new_lines();
    // The window's timer: the same, but while the page is shown at most once a second.
    void take_new_lines_at_tick();
    bool paused() const;

    // The save dialog: returns the chosen file's name, empty when the operator cancels.
    void set_file_chooser(FileChooser chooser);
    void save();
    void clear();

    // "Писать в файл": the folder dialog, returning the chosen folder, empty when the operator cancels.
    void set_folder_chooser(FileChooser chooser);
    // Starts or stops writing to a new file in a chosen folder; a folder that cannot be written is told.
    void set_file_logging(bool on);
    // "Только ошибки": the exchanges that got a good answer (and the notes) are hidden, not dropped.
    void set_failed_only(bool on);

    // The table of the statistics since the connect, one row per address, and the verdict of the selected
    // row (of main_address while none is selected). Cheap when nothing changed.
    void show_statistics(const tonalit::LineStatistics &statistics, const tonalit::LineContext &context,
                         int main_address);
    QString verdict_text() const;
    // The lines the view shows.
    const ExchangeLogModel &lines_model() const { return lines_; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // Follows the file being written: a new part's name, or the writing stopped by itself.
    void follow_file();
    void show_verdict();
    // The verdict's label fills its box, whose height is what the text takes at the box's width.
    void place_verdict();

    std::unique_ptr<Ui::ExchangeLogPage> ui;
    tonalit::ExchangeLog &log_;
    ExchangeLogModel lines_;
    LineStatisticsModel statistics_rows_;
    Notice notice_;
    FileChooser choose_file_;
    FileChooser choose_folder_;
    QString folder_;
    tonalit::LineStatistics statistics_;
    tonalit::LineContext context_;
    int main_address_ = -1;
    bool stall_told_ = false;     // of the file being written
    bool follow_end_ = true;      // the operator left the view at its last line
    QElapsedTimer shown_refresh_; // since the last new lines shown
};
