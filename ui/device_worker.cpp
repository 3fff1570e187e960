#include "device_worker.h"

#include <QMetaObject>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace {

// How often a device thread waiting for the window looks whether the window is closing.
constexpr auto closing_check = std::chrono::milliseconds(20);

// The end of a call run on the window's thread, for the device thread to wait on.
struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool ran = false;
    bool abandoned = false; // the device thread stopped waiting: the window is closing
};

} // namespace

DeviceWorker::DeviceWorker(QObject &window) : window_(window) {
    state_.link.set_request_gate([this] { return gate_open(); });
    pump_ = [this] { check_point(); };
    thread_.setObjectName(QStringLiteral("device"));
    moveToThread(&thread_);
    thread_.start();
}

DeviceWorker::~DeviceWorker() { stop(); }

DeviceWorker::Ticket DeviceWorker::post(Operation operation, std::function<void()> ended) {
    if (stopped_)
        return 0;
    const Ticket ticket = ++posted_;
    QMetaObject::invokeMethod(
        this,
        [this, ticket, operation = std::move(operation), ended = std::move(ended)] {
            // Each operation starts with no stop raised; one pressed for it while it waited its turn is taken
            // in at its first check point, where the operation looks for it.
            running_ = ticket;
            state_.stop_requested = false;
            try {
                operation(state_);
            } catch (const std::exception &error) {
                const QString text = QString::fromUtf8(error.what());
                on_window([this, text] { error_box_(text); });
            } catch (...) {
                on_window([this] { error_box_(QString()); });
            }
            running_ = 0;
            if (state_.link.last_outcome() == tonalit::ExchangeOutcome::port_gone && !state_.link.is_open() &&
                port_gone_told_ != link_connection_) {
                port_gone_told_ = link_connection_;
                to_window([this, id = link_connection_] {
                    if (port_gone_)
                        port_gone_(id);
                });
            }
            to_window([this, ended] {
                ++ended_;
                if (ended)
                    ended();
            });
        },
        Qt::QueuedConnection);
    return ticket;
}

DeviceWorker::Ticket DeviceWorker::post_on(int id, Operation operation, std::function<void()> ended) {
    return post(
        [this, id, operation = std::move(operation)](tonalit::PanelState &state) {
            link_connection_ = id;
            operation(state);
        },
        std::move(ended));
}

int DeviceWorker::connect_device(tonalit::ConnectRequest request, ConnectReport report) {
    const int id = open_connection();
    set_connection_state(ConnectionState::connecting, id);
    post_on(
        id,
        [this, id, request = std::move(request), report](tonalit::PanelState &state) {
            const tonalit::ConnectOutcome outcome = tonalit::connect(state, request, report.opened);
            if (report.ended)
                report.ended(state.link, outcome);
            on_window([this, id, outcome, report] {
                const bool current = wanted(id);
                if (current && outcome.result == tonalit::ConnectResult::connected)
                    set_connection_state(ConnectionState::connected, id);
                if (report.shown)
                    report.shown(outcome, current);
            });
        },
        // A connect that did not connect (refused, failed, or a conversion error) leaves no connection wanted.
        [this, id] {
            if (wanted(id) && !connected()) {
                leave_connection();
                set_connection_state(ConnectionState::disconnected, 0);
            }
        });
    return id;
}

void DeviceWorker::disconnect_device() {
    leave_connection();
    set_connection_state(ConnectionState::disconnected, 0);
    post([](tonalit::PanelState &state) { tonalit::disconnect(state); });
}

DeviceWorker::Ticket DeviceWorker::post_own_connection(Operation operation, std::function<void()> ended) {
    const int id = open_connection();
    set_connection_state(ConnectionState::disconnected, 0);
    return post_on(id, std::move(operation), [this, id, ended = std::move(ended)] {
        if (wanted(id))
            leave_connection();
        if (ended)
            ended();
    });
}

void DeviceWorker::set_connection_state(ConnectionState state, int id) {
    const bool changed = state != connection_state_ || (state != ConnectionState::disconnected);
    connection_state_ = state;
    if (changed)
        Q_EMIT connection_changed(state, id);
}

void DeviceWorker::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    // The window is closing: it shows no state from here on.
    connection_state_ = ConnectionState::disconnected;
    closing_ = true;
    thread_.quit();
    thread_.wait();
    ended_ = posted_;
    // The thread is gone: the state is the window's own from here on.
    state_.link.close();
}

void DeviceWorker::to_window(std::function<void()> call) {
    QMetaObject::invokeMethod(&window_, std::move(call), Qt::QueuedConnection);
}

void DeviceWorker::on_window(std::function<void()> call) {
    if (closing_)
        return;
    auto done = std::make_shared<Done>();
    to_window([call = std::move(call), done] {
        std::unique_lock<std::mutex> lock(done->mutex);
        if (done->abandoned)
            return;
        lock.unlock();
        call();
        lock.lock();
        done->ran = true;
        done->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    while (!done->ran && !closing_)
        done->changed.wait_for(lock, closing_check);
    // A call the window has not taken yet is dropped: no box comes up after the window has closed.
    done->abandoned = !done->ran;
}

bool DeviceWorker::gate_open() const { return !closing_ && link_connection_ == wanted_connection_; }

// Where a wait pumped, the device thread now takes in what the operator did meanwhile.
void DeviceWorker::check_point() {
    if (check_hook_)
        on_window(check_hook_);
    take_stop();
    if (!gate_open())
        state_.link.close();
}

void DeviceWorker::take_stop() {
    Ticket expected = running_;
    if (expected != 0 && stop_for_.compare_exchange_strong(expected, 0))
        state_.stop_requested = true;
}
