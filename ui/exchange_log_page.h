#pragma once
// The page "Журнал обмена": the exchange log's lines as they come, with pause, clear and save as text.

#include "exchange_log.h"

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
    bool paused() const;

    // The save dialog: returns the chosen file's name, empty when the operator cancels.
    void set_file_chooser(FileChooser chooser);
    void save();
    void clear();

private:
    std::unique_ptr<Ui::ExchangeLogPage> ui;
    tonalit::ExchangeLog &log_;
    Notice notice_;
    FileChooser choose_file_;
};
