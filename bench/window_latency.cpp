// window_latency: how late the window's thread answers while the device thread works on a bad line. A
// heartbeat timer on the window's thread asks to fire every 10 ms; the figure is how much later than that it
// fired at worst, while the real main window is connected to a silent device, refreshes against a silent
// device, uploads 64 KiB at 9600 bit/s to the paced simulated device, talks to a device whose every answer
// trickles in one byte at a time, and writes its log file to a stalled disk (a pipe whose reader stops reading
// for a while) while the operator clicks; there the worst time a click's handler took is reported too.

#include "bench_options.h"
#include "number_text.h"
#include "panel_application.h"
#include "registers.h"
#include "sim_device.h"
#include "temp_file.h"
#include "tform1.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage[] = "Usage: window_latency [--size BYTES] [--idle SECONDS] [--stall SECONDS] [--only-stall]\n"
                     "  --size BYTES     the size of the file uploaded at 9600 bit/s (default 65536)\n"
                     "  --idle SECONDS   how long to stay connected to the silent device (default 10)\n"
                     "  --stall SECONDS  how long the log file's disk stalls (default 10)\n"
                     "  --only-stall     run the stalled disk alone\n";

constexpr int heartbeat_ms = 10;

// Records how much later than asked each tick of a 10 ms timer on the window's thread fires.
class Heartbeat {
public:
    Heartbeat() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(heartbeat_ms);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const double now = clock_.nsecsElapsed() * 1e-6;
            worst_ = std::max(worst_, now - last_ - heartbeat_ms);
            last_ = now;
            ++ticks_;
        });
    }
    void start() {
        worst_ = 0;
        ticks_ = 0;
        clock_.start();
        last_ = 0;
        timer_.start();
    }
    void stop() { timer_.stop(); }
    double worst_ms() const { return worst_; }
    int ticks() const { return ticks_; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double worst_ = 0;
    int ticks_ = 0;
};

// Runs the window's event loop, as the program's own does, until the condition holds (looked at every 10 ms)
// or the time is up; returns whether it held.
bool run_until(const std::function<bool()> &done, int timeout_ms) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(10);
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// Whether every operation posted to the device thread has ended.
bool device_idle(TForm1 &window) { return window.wait_for_device(0); }

void run_for(int ms) {
    run_until([] { return false; }, ms);
}

struct Row {
    std::string scenario;
    double seconds;
    int ticks;
    double worst_ms;
    double worst_click_ms = -1; // -1: no clicks in this scenario
    int clicks = 0;
};

// A log file on a disk that stalls: a pipe whose reader reads nothing for the first stall_ms, then everything,
// as a hung mount that comes back. Its buffer is filled first, so the stall holds the very next write.
class StalledPipe {
public:
    explicit StalledPipe(int stall_ms) {
        char folder[] = "/tmp/tonalit-bench-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            throw std::runtime_error("cannot create a temporary folder");
        folder_ = folder;
        path_ = folder_ + "/stalled.log";
        if (::mkfifo(path_.c_str(), 0600) != 0 || (reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK)) < 0)
            throw std::runtime_error("cannot make the pipe " + path_);
        stall_end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_ms);
        drainer_ = std::thread([this] {
            char buffer[65536];
            while (!done_) {
                if (std::chrono::steady_clock::now() < stall_end_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                pollfd in{reader_, POLLIN, 0};
                if (::poll(&in, 1, 20) > 0 && ::read(reader_, buffer, sizeof buffer) > 0)
                    continue;
            }
        });
    }
    ~StalledPipe() {
        done_ = true;
        drainer_.join();
        ::close(reader_);
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    StalledPipe(const StalledPipe &) = delete;
    StalledPipe &operator=(const StalledPipe &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string folder_, path_;
    int reader_ = -1;
    std::chrono::steady_clock::time_point stall_end_;
    std::atomic<bool> done_{false};
    std::thread drainer_;
};

// One scenario: a fresh window connected to a fresh device, the heartbeat running over what act does.
class Scenario {
public:
    explicit Scenario(tonalit::sim::Options options) : device_(std::move(options)) {
        window_.set_message_presenter(
            [this](QMessageBox::Icon, const QString &, const QString &text) { boxes_.push_back(text.toStdString()); });
        window_.set_port_text(QString::fromStdString(device_.port()));
        window_.show();
        run_for(100);
    }

    TForm1 &window() { return window_; }
    tonalit::sim::Device &device() { return device_; }
    const std::vector<std::string> &boxes() const { return boxes_; }

    void connect() {
        window_.Button1Click();
        if (!run_until([this] { return device_idle(window_); }, 10000) || !window_.panel_state().link.is_open())
            throw std::runtime_error("the connect did not open " + device_.port());
    }

    // The operator's clicks every 100 ms while act runs: the log page and back, "Обновить", the log's tick; the
    // longest any of their handlers took.
    Row measure_clicking(const std::string &name, const std::function<void()> &act) {
        auto *pages = window_.findChild<QTabWidget *>(QStringLiteral("PageControl1"));
        QTimer clicker;
        double worst = 0;
        int clicks = 0;
        QObject::connect(&clicker, &QTimer::timeout, [&] {
            QElapsedTimer took;
            took.start();
            switch (clicks++ % 3) {
            case 0:
                pages->setCurrentIndex((pages->currentIndex() + 1) % pages->count());
                break;
            case 1:
                window_.Button6Click();
                break;
            default:
                window_.LogTimerTimer();
                break;
            }
            worst = std::max(worst, took.nsecsElapsed() * 1e-6);
        });
        clicker.start(100);
        Row row = measure(name, act);
        clicker.stop();
        row.worst_click_ms = worst;
        row.clicks = clicks;
        return row;
    }

    Row measure(const std::string &name, const std::function<void()> &act) {
        QElapsedTimer wall;
        heartbeat_.start();
        wall.start();
        act();
        heartbeat_.stop();
        return {name, wall.nsecsElapsed() * 1e-9, heartbeat_.ticks(), heartbeat_.worst_ms()};
    }

private:
    tonalit::sim::Device device_;
    TForm1 window_;
    Heartbeat heartbeat_;
    std::vector<std::string> boxes_;
};

void select_slot(TForm1 &window, int slot) {
    auto *list = window.findChild<QTreeWidget *>(QStringLiteral("lv"));
    if (list == nullptr || list->topLevelItemCount() <= slot)
        throw std::runtime_error("the slot list has no row to pick");
    list->setCurrentItem(list->topLevelItem(slot));
}

} // namespace

int main(int argc, char **argv) {
    int size = 65536;
    int idle_seconds = 10;
    int stall_seconds = 10;
    bool only_stall = false;
    tonalit::bench::BenchOptions options("window_latency", usage);
    options.number("--size", size, 0, 1 << 24)
        .number("--idle", idle_seconds, 0, 3600)
        .number("--stall", stall_seconds, 0, 3600)
        .flag("--only-stall", only_stall);
    if (const auto done = options.parse(argc, argv))
        return *done;

    PanelApplication app(argc, argv);
    std::vector<Row> rows;
    std::vector<std::string> problems;
    try {
        {
            Scenario stalled({});
            stalled.connect();
            StalledPipe pipe(stall_seconds * 1000);
            tonalit::ExchangeLog &log = stalled.window().exchange_log();
            if (const std::string refusal = log.start_file_at(pipe.path()); !refusal.empty())
                throw std::runtime_error(refusal);
            auto *to_file = stalled.window().findChild<QPushButton *>(QStringLiteral("log_to_file"));
            {
                const QSignalBlocker blocker(to_file);
                to_file->setChecked(true); // as "Писать в файл" shows it
            }
            // More than the pipe holds, from a thread of its own (a recorder that the stall may hold).
            std::thread filler([&log] {
                for (int i = 0; i < 2000; ++i)
                    log.note(std::string(100, 'f'));
            });
            rows.push_back(stalled.measure_clicking("connected, log file on a disk stalled for " +
                                                        std::to_string(stall_seconds) + " s, clicking",
                                                    [&] { run_for((stall_seconds + 2) * 1000); }));
            filler.join();
            if (!run_until([&] { return device_idle(stalled.window()); }, 30000))
                problems.push_back("the device thread did not end its work after the stall");
            const std::uint64_t sent = log.counters().sent;
            if (sent < static_cast<std::uint64_t>(stall_seconds) * 2)
                problems.push_back("the log in memory did not go on during the stall (" + std::to_string(sent) +
                                   " exchanges)");
            log.stop_file();
        }
        if (only_stall)
            throw std::runtime_error("");
        {
            tonalit::sim::Options options;
            options.fault = tonalit::sim::Fault::silent;
            Scenario silent(options);
            rows.push_back(silent.measure(std::to_string(idle_seconds) + " s connected to a silent device", [&] {
                silent.window().Button1Click();
                run_for(idle_seconds * 1000);
            }));
        }
        {
            Scenario refresh({});
            refresh.connect();
            refresh.device().set_fault(tonalit::sim::Fault::silent);
            rows.push_back(refresh.measure("refresh against a silent device", [&] {
                refresh.window().Button6Click();
                run_until([&] { return device_idle(refresh.window()); }, 60000);
            }));
            if (refresh.boxes() != std::vector<std::string>{"Устройство не отвечает."})
                problems.push_back("the refresh against a silent device did not end with one box");
        }
        {
            tonalit::sim::Options options;
            options.line_speed = 9600;
            Scenario upload(options);
            upload.connect();
            upload.window().Button6Click();
            run_until([&] { return device_idle(upload.window()); }, 60000);
            select_slot(upload.window(), 3);
            const tonalit::bench::TempFile payload(tonalit::bench::random_bytes(size, 20261221));
            upload.window().set_file_chooser([&payload] { return QString::fromStdString(payload.path()); });
            rows.push_back(upload.measure(std::to_string(size) + "-byte upload at 9600 bit/s", [&] {
                upload.window().Button5Click();
                run_until([&] { return device_idle(upload.window()); }, 30 * 60 * 1000);
            }));
            const auto stored = upload.device().slot(3);
            if (!stored || static_cast<int>(stored->size()) != size)
                problems.push_back("the upload at 9600 bit/s did not land");
        }
        {
            tonalit::sim::Options options;
            options.line.trickle = true;
            Scenario trickle(options);
            rows.push_back(trickle.measure("connect and 10 s polled, every answer trickling a byte per 0.45 s", [&] {
                trickle.window().Button1Click();
                run_for(10000);
            }));
        }
    } catch (const std::exception &error) {
        if (*error.what() != '\0')
            problems.push_back(error.what());
    }

    std::printf("Platform: %s; heartbeat every %d ms on the window's thread\n\n",
                qUtf8Printable(QGuiApplication::platformName()), heartbeat_ms);
    std::printf(
        "| scenario | time | heartbeats | worst lateness | clicks | worst click |\n|---|---|---|---|---|---|\n");
    for (const Row &row : rows) {
        std::printf("| %s | %.1f s | %d | %.1f ms |", row.scenario.c_str(), row.seconds, row.ticks, row.worst_ms);
        if (row.worst_click_ms >= 0)
            std::printf(" %d | %.1f ms |\n", row.clicks, row.worst_click_ms);
        else
            std::printf(" | |\n");
    }
    for (const auto &p : problems)
        std::printf("  FAILED: %s\n", p.c_str());
    return problems.empty() ? 0 : 1;
}
