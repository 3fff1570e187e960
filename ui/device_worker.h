#pragma once
// The device thread: it owns the panel's state (the link and the values that live for the run) and runs
// the device operations one at a time, so the window's thread never waits on the line. This is the one
// place where the two threads meet. The window posts an operation with the values it read from its
// controls; results come back as queued calls on the window's thread. The operator's input that must reach
// a running operation (the cancel, a disconnect, the window closing) crosses as atomic values, taken in at
// the device thread's check points: before every request, and where a wait pumps. A cancel names the
// operation it was pressed for, so that it never reaches another.

#include "connection.h"
#include "handshake.h"
#include "panel_state.h"

#include <QObject>
#include <QThread>

#include <atomic>
#include <functional>

class DeviceWorker : public QObject {
    Q_OBJECT
public:
    using Operation = std::function<void(tonalit::PanelState &state)>;
    // The connection the window stands for, as the window shows it. A search's connection is neither
    // connecting nor connected.
    enum class ConnectionState { disconnected, connecting, connected };
    // What a connect tells along its way.
    struct ConnectReport {
        // Device thread: the port has opened (before the first request).
        std::function<void()> opened;
        // Device thread: the connect has ended, with the link it left.
        std::function<void(const tonalit::Link &link, const tonalit::ConnectOutcome &outcome)> ended;
        // Window's thread, the device thread waiting for it: the outcome, and whether the window still stands
        // for that connection (its state already says connected when it connected).
        std::function<void(const tonalit::ConnectOutcome &outcome, bool wanted)> shown;
    };

    // window: the object whose thread shows the results; a queued call to it is dropped once it is gone.
    explicit DeviceWorker(QObject &window);
    ~DeviceWorker() override;
    DeviceWorker(const DeviceWorker &) = delete;
    DeviceWorker &operator=(const DeviceWorker &) = delete;

    // ---- the window's thread ----

    // Every operation posted has a ticket, its number in the order of posting (from 1; 0 stands for none).
    using Ticket = long long;
    // Runs the operation on the device thread after those posted before it, then ended on the window's
    // thread. An exception that escapes the operation is shown through error_box, in its place in the order.
    // Returns the operation's ticket, 0 when the thread has stopped.
    Ticket post(Operation operation, std::function<void()> ended = {});
    // Operations posted and not yet ended.
    bool busy() const { return ended_ < posted_; }
    // The ticket of the operation posted last; ended(ticket()): whether every operation posted up to now has
    // ended, what is posted later not counting.
    Ticket ticket() const { return posted_; }
    bool ended(Ticket ticket) const { return stopped_ || ended_ >= ticket; }
    // The operator's cancel of the operation with that ticket: its stop_requested is raised at its first check
    // point from now, also when it still waits in the queue. A cancel whose operation has ended raises nothing
    // in any other; a later cancel replaces it.
    void request_stop(Ticket ticket) { stop_for_ = ticket; }
    // A cancel not taken in yet is dropped (the operation it was made for asks whether to go on).
    void withdraw_stop() { stop_for_ = 0; }
    // A cancel not yet taken in by the operation it was made for, which has not ended.
    bool stop_pending() const {
        const Ticket pending = stop_for_;
        return pending != 0 && !ended(pending);
    }
    // Every connection has an identity, a number given here. The window stands for at most one: a link
    // opened for another closes before its next request, so an operation never talks on a link the operator
    // has left or replaced; a connect for a connection already left opens nothing, and a gateway's look-up and
    // connect end at once. open_connection gives a new one and makes it the one the window stands for.
    int open_connection() { return wanted_connection_ = ++connections_made_; }
    // The connection the window stands for, 0 for none; whether that is id.
    int wanted_connection() const { return wanted_connection_; }
    bool wanted(int id) const { return id != 0 && wanted_connection_ == id; }
    ConnectionState connection_state() const { return connection_state_; }
    bool connected() const { return connection_state_ == ConnectionState::connected; }
    // Runs the operation (as post does) on the link of connection id: when the window stands for another by
    // then, its first request finds the link closed.
    Ticket post_on(int id, Operation operation, std::function<void()> ended = {});
    // A new connection, connecting from now: the connect goes out after whatever runs has ended. A connect
    // that does not connect leaves the window standing for no connection. Returns the connection's number.
    int connect_device(tonalit::ConnectRequest request, ConnectReport report);
    // The window stands for no connection from now; the device thread ends the request in flight, then
    // closes the link.
    void disconnect_device();
    // Runs the operation on a connection of its own, which the window stands for while it runs (a search):
    // neither connecting nor connected, and left when the operation ends.
    Ticket post_own_connection(Operation operation, std::function<void()> ended = {});
    // Ends the running operation within one request and stops the thread; posts are ignored from then on.
    void stop();
    // Shows an exception's text; set by the window.
    void set_error_box(std::function<void(const QString &text)> box) { error_box_ = std::move(box); }
    // Told on the window's thread, once, when the port of connection id vanished under an operation (the link
    // has closed itself); set by the window.
    void set_port_gone(std::function<void(int id)> told) { port_gone_ = std::move(told); }
    // Run on the window's thread at every check point of a waiting operation, the device thread waiting for
    // it, so that a test can look at the window and act inside the wait.
    void set_check_hook(std::function<void()> hook) { check_hook_ = std::move(hook); }
    // The state, for a test to look at while nothing is posted.
    tonalit::PanelState &state() { return state_; }

    // ---- the device thread ----

    // Queues a call on the window's thread and returns at once.
    void to_window(std::function<void()> call);
    // Queues a call on the window's thread (a box) and waits until it has run or the window is closing; a
    // call not yet begun when the window closes never runs.
    void on_window(std::function<void()> call);
    // The pump the operations get: the check point of their waits.
    const tonalit::Pump &pump() const { return pump_; }

Q_SIGNALS:
    // Window's thread: the connection the window stands for changed its state (id 0 when disconnected).
    void connection_changed(DeviceWorker::ConnectionState state, int id);

private:
    // The window stands for no connection (a disconnect, a connect that did not connect, a search's end).
    void leave_connection() { wanted_connection_ = 0; }
    void set_connection_state(ConnectionState state, int id);
    bool gate_open() const;
    void check_point();
    // Raises stop_requested when the running operation's cancel was made.
    void take_stop();

    QObject &window_;
    QThread thread_;
    tonalit::PanelState state_;
    tonalit::Pump pump_;
    std::function<void(const QString &)> error_box_;
    std::function<void()> check_hook_;
    std::function<void(int)> port_gone_;
    int port_gone_told_ = 0; // device thread only: the connection whose vanished port was told
    // Window's thread only: operations posted and ended (they end in the order they were posted).
    Ticket posted_ = 0;
    Ticket ended_ = 0;
    bool stopped_ = false;
    int link_connection_ = 0;  // device thread only
    Ticket running_ = 0;       // device thread only: the operation it runs
    int connections_made_ = 0; // window's thread only
    ConnectionState connection_state_ = ConnectionState::disconnected; // window's thread only
    std::atomic<int> wanted_connection_{0};
    std::atomic<Ticket> stop_for_{0};
    std::atomic<bool> closing_{false};
};
