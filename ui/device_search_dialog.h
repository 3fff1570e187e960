#pragma once
// The dialog of "Поиск устройств": shows the device search's progress and the devices found, asks for
// it to stop on "Стоп", and hands a chosen row to the window's connect on "Подключить". The search itself
// runs where every device operation runs; the window starts it and passes on what it reports.

#include "device_search.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

class DeviceWorker;

namespace Ui {
class DeviceSearchDialog;
}

class DeviceSearchDialog : public QDialog {
    Q_OBJECT
public:
    using Start = std::function<void(const tonalit::SearchRequest &request)>;
    using Stop = std::function<void()>;
    // The row chosen for "Подключить": the window puts it into the top bar and connects.
    using ConnectTo = std::function<void(const QString &port, int speed, int address)>;

    // speeds: the items of the top bar's speed list, tried in turn; chosen: the one shown there.
    DeviceSearchDialog(QWidget *parent, QString port, std::vector<int> speeds, int chosen, Start start, Stop stop,
                       ConnectTo connect_to);
    ~DeviceSearchDialog() override;

    void start();
    void stop();
    bool running() const { return running_; }
    // Runs when a search has ended and its result is shown (for tests).
    void set_finished_hook(std::function<void()> hook) { finished_hook_ = std::move(hook); }

    // What the search reports, on the window's thread.
    void show_progress(const tonalit::SearchProgress &progress);
    void add_row(const tonalit::FoundDevice &device);
    void show_result(const tonalit::SearchResult &result);

    // Closing while a search runs stops it first; the dialog closes when it has ended.
    void reject() override;
    // Closes at once: the window is closing, and the device thread that ran the search has ended.
    void close_now();

    // Where "Сохранить CSV…" writes; empty: nothing is saved (a test's chooser stands in for the dialog).
    using FileChooser = std::function<QString()>;
    void set_file_chooser(FileChooser chooser) { choose_file_ = std::move(chooser); }
    // The rows as the list shows them, with the header line: all of them, or only the selected ones.
    QString rows_text(bool selected_only, QChar separator) const;

private:
    void connect_chosen();
    void show_running(bool on);
    // "Подключить" is for one chosen device row, once the search has ended.
    bool connectable() const;
    void copy_rows() const;
    void save_csv();

    std::unique_ptr<Ui::DeviceSearchDialog> ui;
    QString port_;
    std::vector<int> speeds_;
    Start start_;
    Stop stop_;
    ConnectTo connect_to_;
    std::function<void()> finished_hook_;
    FileChooser choose_file_;
    bool running_ = false;
    bool close_when_ended_ = false;
};

// The search's view on the device thread: each report goes on to the dialog on the window's thread, and is
// dropped once the dialog is gone (it may close while the search still runs).
std::unique_ptr<tonalit::SearchView> posted_search_view(DeviceWorker &worker, QPointer<DeviceSearchDialog> dialog);
