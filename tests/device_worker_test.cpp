// The device thread on its own, with a plain object for the window: the order of posts and their ends,
// an escaping exception, the window's calls that the device thread waits for, the gate of a connection the
// operator has left, the tickets, and the cancel at a check point.

#include "device_worker.h"
#include "registers.h"
#include "sim_device.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using tonalit::PanelState;

namespace {

// Sleeps the calling thread until the flag is up (at most 10 s); the window's events are not taken meanwhile.
bool wait_for(const std::atomic<bool> &flag) {
    for (int i = 0; i < 1000 && !flag; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return flag;
}

} // namespace

class DeviceWorkerTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() {
        window = std::make_unique<QObject>();
        worker = std::make_unique<DeviceWorker>(*window);
        boxes.clear();
        worker->set_error_box([this](const QString &text) { boxes << text; });
    }
    void cleanup() {
        worker.reset();
        window.reset();
    }

    void postsRunInOrderOnTheDeviceThread();
    void onWindowWaitsForTheCallOrTheClose_data();
    void onWindowWaitsForTheCallOrTheClose();
    void gateOfALeftConnection();
    void ticketsCountWhatWasPostedBefore();
    void cancelAndHookAtACheckPoint();
    void cancelBelongsToItsOperation();
    void connectionStateIsReported_data();
    void connectionStateIsReported();
    void aLeftConnectIsNotReportedConnected();

private:
    // Takes the window's events until everything posted has ended.
    bool settle() {
        QElapsedTimer waited;
        waited.start();
        while (worker->busy() && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return !worker->busy();
    }

    // The states the worker reports, as "connecting 1", "connected 1", "disconnected 0".
    void record_states() {
        auto states = std::make_shared<QStringList>();
        QObject::connect(worker.get(), &DeviceWorker::connection_changed, window.get(),
                         [states](DeviceWorker::ConnectionState state, int id) {
                             static const char *const names[] = {"disconnected", "connecting", "connected"};
                             *states << QStringLiteral("%1 %2").arg(QLatin1String(names[int(state)])).arg(id);
                         });
        states_ = states;
    }
    QStringList states() const { return states_ ? *states_ : QStringList(); }

    std::unique_ptr<QObject> window;
    std::unique_ptr<DeviceWorker> worker;
    QStringList boxes;
    std::shared_ptr<QStringList> states_;
};

// Each operation runs on the device thread after the one posted before it; what it hands the window and
// its end arrive in that order too, an escaping exception's box in its place, and the next one still runs.
void DeviceWorkerTest::postsRunInOrderOnTheDeviceThread() {
    QStringList shown; // the window's thread only
    std::atomic<bool> on_window_thread{false};
    for (int i = 0; i < 4; ++i) {
        worker->post(
            [this, i, &on_window_thread, &shown](PanelState &) {
                on_window_thread = on_window_thread || QThread::currentThread() == window->thread();
                if (i == 2)
                    throw std::runtime_error("сбой устройства");
                worker->to_window([i, &shown] { shown << QStringLiteral("result %1").arg(i); });
            },
            [i, &shown, this] {
                shown << QStringLiteral("ended %1").arg(i) + (boxes.isEmpty() ? QString() : " after " + boxes.last());
            });
    }
    worker->post([](PanelState &) { throw 42; });
    QVERIFY(worker->busy());
    QVERIFY(settle());
    QVERIFY(!on_window_thread);
    QCOMPARE(shown, (QStringList{"result 0", "ended 0", "result 1", "ended 1", "ended 2 after сбой устройства",
                                 "result 3", "ended 3 after сбой устройства"}));
    QCOMPARE(boxes, (QStringList{QStringLiteral("сбой устройства"), QString()}));
}

void DeviceWorkerTest::onWindowWaitsForTheCallOrTheClose_data() {
    QTest::addColumn<bool>("close");
    QTest::newRow("the window takes the call") << false;
    QTest::newRow("the window closes first") << true;
}

// A call the device thread waits for: it has run when on_window returns; or the window closes before taking
// it, on_window returns at once, and the call never runs.
void DeviceWorkerTest::onWindowWaitsForTheCallOrTheClose() {
    QFETCH(bool, close);
    std::atomic<bool> entered{false}, returned{false}, called{false}, called_before_return{false};
    worker->post([&](PanelState &) {
        entered = true;
        worker->on_window([&] { called = true; });
        called_before_return = bool(called);
        returned = true;
    });
    QVERIFY(wait_for(entered));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    QVERIFY(!returned); // it waits while the window takes no events
    if (!close) {
        QVERIFY(settle());
        QVERIFY(called_before_return);
        return;
    }
    QElapsedTimer stopping;
    stopping.start();
    worker->stop();
    QVERIFY2(stopping.elapsed() < 2000, qPrintable(QStringLiteral("%1 ms").arg(stopping.elapsed()))); // no hang
    QVERIFY(returned);
    QCoreApplication::processEvents();
    QVERIFY(!called);
    QVERIFY(!worker->busy());
}

// The link belongs to the connection it was opened for: once the window wants another one, the link closes
// before its next request, and a connect made for a connection already left opens nothing.
void DeviceWorkerTest::gateOfALeftConnection() {
    tonalit::sim::Device device;
    bool opened = false, answered = true, still_open = true;
    tonalit::OpenResult left_open = tonalit::OpenResult::opened;
    int left_errno = 0;
    QCOMPARE(worker->open_connection(), 1);
    worker->post_on(1, [&](PanelState &state) {
        opened = state.link.open(device.port(), 115200, device.address()) == tonalit::OpenResult::opened;
    });
    QVERIFY(settle());
    QVERIFY(opened);

    QCOMPARE(worker->open_connection(), 2);
    // The connect of connection 1, still queued when 2 was made.
    worker->post_on(1, [&](PanelState &state) {
        std::uint16_t value = 0;
        answered = state.link.read_register(tonalit::reg_volume, value);
        still_open = state.link.is_open();
        left_open = state.link.open(device.port(), 115200, device.address());
        left_errno = state.link.open_errno();
    });
    QVERIFY(settle());
    QVERIFY(!answered);
    QVERIFY(!still_open);
    QCOMPARE(left_open, tonalit::OpenResult::open_failed);
    QCOMPARE(left_errno, ECANCELED);
    QVERIFY(!worker->state().link.is_open());
    QVERIFY(device.log().empty());
}

// A ticket stands for what was posted before it: later posts do not hold it back. After the stop every
// ticket has ended and a post runs nothing.
void DeviceWorkerTest::ticketsCountWhatWasPostedBefore() {
    QVERIFY(worker->ended(worker->ticket()));
    std::atomic<bool> first_go{false}, second_go{false}, third_ran{false};
    const auto held = [](std::atomic<bool> &go) { return [&go](PanelState &) { wait_for(go); }; };
    worker->post(held(first_go));
    const DeviceWorker::Ticket first = worker->ticket();
    worker->post(held(second_go));
    const DeviceWorker::Ticket second = worker->ticket();
    QCoreApplication::processEvents();
    QVERIFY(!worker->ended(first));

    first_go = true;
    QTRY_VERIFY(worker->ended(first));
    QVERIFY(!worker->ended(second));
    QVERIFY(worker->busy());
    second_go = true;
    QTRY_VERIFY(worker->ended(second));
    QVERIFY(!worker->busy());

    worker->stop();
    worker->post([&](PanelState &) { third_ran = true; });
    QVERIFY(!worker->busy());
    QVERIFY(worker->ended(worker->ticket()));
    QCoreApplication::processEvents();
    QVERIFY(!third_ran);
}

// The cancel is taken in at the next check point of the operation it was made for, and the check hook runs on
// the window's thread at each check point while the device thread waits for it.
void DeviceWorkerTest::cancelAndHookAtACheckPoint() {
    std::atomic<int> hooks_on_window{0}, hooks_elsewhere{0};
    DeviceWorker::Ticket running = 0;
    worker->set_check_hook([&] {
        (QThread::currentThread() == window->thread() ? hooks_on_window : hooks_elsewhere)++;
        if (hooks_on_window == 3)
            worker->request_stop(running);
    });
    int check_points = 0;
    bool raised = false;
    running = worker->post([&](PanelState &state) {
        while (!state.stop_requested && check_points < 100) {
            worker->pump()();
            ++check_points;
        }
        raised = state.stop_requested;
    });
    QVERIFY(settle());
    QVERIFY(raised);
    QCOMPARE(check_points, 3);
    QCOMPARE(int(hooks_on_window), 3);
    QCOMPARE(int(hooks_elsewhere), 0);
}

// A cancel belongs to one operation: made while that one waits in the queue behind another, it is raised at its
// first check point and not in the one before; made for an operation that has ended, it reaches none after it.
void DeviceWorkerTest::cancelBelongsToItsOperation() {
    std::atomic<bool> first_go{false};
    bool first_raised = true, second_raised = false, third_raised = true, fourth_raised = true;
    worker->post([&](PanelState &state) {
        while (!first_go)
            worker->pump()();
        worker->pump()();
        first_raised = state.stop_requested;
    });
    const DeviceWorker::Ticket second = worker->post([&](PanelState &state) {
        worker->pump()();
        second_raised = state.stop_requested;
        state.stop_requested = false; // a flag left raised reaches no later operation either
    });
    worker->request_stop(second);
    QVERIFY(worker->stop_pending());
    first_go = true;
    QVERIFY(settle());
    QVERIFY(!first_raised);
    QVERIFY(second_raised);
    QVERIFY(!worker->stop_pending());

    const DeviceWorker::Ticket third = worker->post([&](PanelState &state) { third_raised = state.stop_requested; });
    QVERIFY(settle());
    worker->request_stop(third); // pressed after its end
    QVERIFY(!worker->stop_pending());
    worker->post([&](PanelState &state) {
        worker->pump()();
        fourth_raised = state.stop_requested;
    });
    QVERIFY(settle());
    QVERIFY(!third_raised);
    QVERIFY(!fourth_raised);
}

// The worker owns the connection's state: a connect reports connecting, then connected once the device
// answered, or disconnected when it did not connect; the shown report says whether the window still
// stands for it.
void DeviceWorkerTest::connectionStateIsReported_data() {
    QTest::addColumn<bool>("device_there");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("connects");
    QTest::newRow("answers") << true << QStringLiteral("50")
                             << QStringList{QStringLiteral("connecting 1"), QStringLiteral("connected 1")} << true;
    QTest::newRow("no port") << false << QStringLiteral("50")
                             << QStringList{QStringLiteral("connecting 1"), QStringLiteral("disconnected 0")} << false;
    QTest::newRow("address refused") << true << QStringLiteral("300")
                                     << QStringList{QStringLiteral("connecting 1"), QStringLiteral("disconnected 0")}
                                     << false;
}

void DeviceWorkerTest::connectionStateIsReported() {
    QFETCH(bool, device_there);
    QFETCH(QString, address);
    QFETCH(QStringList, expected);
    QFETCH(bool, connects);
    tonalit::sim::Device device;
    record_states();
    const std::string port = device_there ? device.port() : std::string("/dev/tonalit-no-such-port");
    int shown = 0;
    bool shown_wanted = false;
    DeviceWorker::ConnectReport report;
    report.shown = [&](const tonalit::ConnectOutcome &, bool wanted) {
        ++shown;
        shown_wanted = wanted;
    };
    QCOMPARE(worker->connect_device({port, "115200", address.toStdString()}, report), 1);
    QCOMPARE(worker->connection_state(), DeviceWorker::ConnectionState::connecting);
    QVERIFY(settle());
    QCOMPARE(states(), expected);
    QCOMPARE(worker->connected(), connects);
    QCOMPARE(shown, 1);
    QVERIFY(shown_wanted);
    QCOMPARE(worker->wanted(1), connects);

    worker->disconnect_device();
    QVERIFY(settle());
    QCOMPARE(worker->connection_state(), DeviceWorker::ConnectionState::disconnected);
    QVERIFY(!worker->state().link.is_open());
    QCOMPARE(states().last(), QStringLiteral("disconnected 0"));
}

// A disconnect while the connect waits its turn: the connect opens nothing, its outcome is shown as no longer
// wanted, and the state stays disconnected; a search's own connection is never reported connected.
void DeviceWorkerTest::aLeftConnectIsNotReportedConnected() {
    tonalit::sim::Device device;
    record_states();
    std::atomic<bool> go{false};
    worker->post([&](PanelState &) { wait_for(go); });
    bool shown_wanted = true;
    DeviceWorker::ConnectReport report;
    report.shown = [&](const tonalit::ConnectOutcome &, bool wanted) { shown_wanted = wanted; };
    worker->connect_device({device.port(), "115200", "50"}, report);
    worker->disconnect_device();
    go = true;
    QVERIFY(settle());
    QVERIFY(!shown_wanted);
    QCOMPARE(worker->connection_state(), DeviceWorker::ConnectionState::disconnected);
    QCOMPARE(states(), (QStringList{QStringLiteral("connecting 1"), QStringLiteral("disconnected 0")}));
    QVERIFY(device.log().empty());

    bool open_during = false;
    worker->post_own_connection([&](PanelState &state) {
        open_during = state.link.open(device.port(), 115200, device.address()) == tonalit::OpenResult::opened;
    });
    QVERIFY(worker->wanted(2));
    QVERIFY(settle());
    QVERIFY(open_during);
    QCOMPARE(worker->wanted_connection(), 0);
    QCOMPARE(states().size(), 2); // nothing reported for the search's connection
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    DeviceWorkerTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "device_worker_test.moc"
