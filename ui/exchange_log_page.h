#pragma once
// The page "Журнал обмена": the exchange log's lines as they come, with pause, clear and save as text.

#include "exchange_log.h"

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

protected:
    void showEvent(QShowEvent *event) override;

private:
    std::unique_ptr<Ui::ExchangeLogPage> ui;
    tonalit::ExchangeLog &log_;
    Notice notice_;
    FileChooser choose_file_;
    bool follow_end_ = true;      // the view was at its last line when last looked at
    QElapsedTimer shown_refresh_; // since the last new lines shown
};
