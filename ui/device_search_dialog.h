#pragma once
// The dialog of "Поиск устройств": runs the device search on the port of the top bar over its speeds,
// shows its progress and the devices found, stops it on "Стоп", and hands a chosen row to the window's
// connect on "Подключить".

#include "device_search.h"

#include <QDialog>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace Ui {
class DeviceSearchDialog;
}

class DeviceSearchDialog : public QDialog {
    Q_OBJECT
public:
    // The row chosen for "Подключить": the window puts it into the top bar and connects.
    using ConnectTo = std::function<void(const QString &port, int speed, int address)>;

    // speeds: the items of the top bar's speed list, tried in turn; chosen: the one shown there.
    DeviceSearchDialog(QWidget *parent, QString port, std::vector<int> speeds, int chosen, ConnectTo connect_to,
                       tonalit::Link::ExchangeObserver observer);
    ~DeviceSearchDialog() override;

    void start();
    void stop();
    bool running() const { return worker_.joinable() && !finished_; }
    // Runs when a search has ended and its result is shown (for tests and the window).
    void set_finished_hook(std::function<void()> hook) { finished_hook_ = std::move(hook); }

    void reject() override; // closing stops a running search first

private:
    class PostingView;
    void show_progress(const tonalit::SearchProgress &progress);
    void add_row(const tonalit::FoundDevice &device);
    void show_result(const tonalit::SearchResult &result);
    void connect_chosen();
    void join_worker();

    std::unique_ptr<Ui::DeviceSearchDialog> ui;
    QString port_;
    std::vector<int> speeds_;
    ConnectTo connect_to_;
    tonalit::Link::ExchangeObserver observer_;
    std::function<void()> finished_hook_;
    std::atomic<bool> stop_{false};
    bool finished_ = true;
    std::thread worker_;
};
