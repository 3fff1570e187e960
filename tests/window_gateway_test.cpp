// The main window with a device behind a Modbus TCP gateway: the port box takes the gateway's name, the
// window connects, polls and lists the slots through it, and a gateway that refuses is told in the box. The
// embedded device of --simulate as Windows has it, RTU frames over TCP, works the same way.

#include "embedded_device.h"
#include "idle_gateway.h"
#include "registers.h"
#include "tcp_server.h"
#include "window_fixture.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include <arpa/inet.h>
#include <chrono>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tonalit;

namespace {

struct Shown {
    QString caption, text;
};

const QString disconnected = QStringLiteral("Cоединение"); // Button1 after a disconnect; the C is Latin

} // namespace

class WindowGatewayTest : public QObject, private test::WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void connectPollAndListThroughTheGateway();
    void simulatedDeviceOverRtuTcp();
    void refusedGatewayIsToldInTheBox();
    void leavingAConnectToASilentGateway_data();
    void leavingAConnectToASilentGateway();
    void leftQueuedConnectOpensNothing_data();
    void leftQueuedConnectOpensNothing();

private:
    void connect_to(const QString &port) {
        set_port(port);
        click("Button1");
    }

    std::unique_ptr<sim::TcpServer> server;
    std::vector<Shown> shown;
};

void WindowGatewayTest::init() {
    sim::Options options;
    options.volume = 17;
    options.temperature = 31;
    device = std::make_unique<sim::Device>(options);
    device->set_slot(2, std::vector<std::uint8_t>(500, 0x42));
    server = std::make_unique<sim::TcpServer>(*device);
    shown.clear();
    open_window([this](QMessageBox::Icon, const QString &caption, const QString &text) {
        shown.push_back({caption, text});
    });
}

void WindowGatewayTest::cleanup() {
    form.reset();
    server.reset();
    device.reset();
}

void WindowGatewayTest::connectPollAndListThroughTheGateway() {
    connect_to(QString::fromStdString(server->port_name()));
    QVERIFY(shown.empty());
    QVERIFY(form->panel_state().link.is_open());
    QCOMPARE(control<QPushButton>("Button1")->text(), QStringLiteral("Завершить сеанс"));

    tick();
    QCOMPARE(text_of("vol_l"), QStringLiteral("Громкость: 17"));
    QCOMPARE(text_of("temp_l"), QStringLiteral("Температура: 31"));

    click("Button6");
    QTreeWidget *lv = control<QTreeWidget>("lv");
    QCOMPARE(lv->topLevelItemCount(), slot_count);
    QCOMPARE(lv->topLevelItem(2)->text(1), QStringLiteral("500"));
    QVERIFY(shown.empty());
    for (const sim::Request &request : device->log())
        QCOMPARE(request.address, 50);

    click("Button1");
    QVERIFY(!form->panel_state().link.is_open());
}

// As main() starts it with --simulate: the device first, its name in the port box, the window closed while
// connected and polling, then the device and its server stopped.
void WindowGatewayTest::simulatedDeviceOverRtuTcp() {
    form.reset();
    auto embedded = std::make_unique<sim::EmbeddedDevice>(sim::EmbeddedDevice::Kind::rtu_tcp);
    embedded->device().set_slot(5, std::vector<std::uint8_t>(300, 0x17));
    open_window([this](QMessageBox::Icon, const QString &caption, const QString &text) {
        shown.push_back({caption, text});
    });
    form->set_port_text(QString::fromStdString(embedded->port()));
    QCOMPARE(control<QComboBox>("com_cb")->currentText(), QString::fromStdString(embedded->port()));
    QVERIFY(embedded->port().rfind("rtuovertcp://127.0.0.1:", 0) == 0);

    click("Button1");
    QVERIFY(shown.empty());
    QVERIFY(form->panel_state().link.is_open());
    tick();
    QCOMPARE(text_of("vol_l"), QStringLiteral("Громкость: 12"));
    QCOMPARE(text_of("temp_l"), QStringLiteral("Температура: 25"));
    click("Button6");
    QTreeWidget *lv = control<QTreeWidget>("lv");
    QCOMPARE(lv->topLevelItem(5)->text(1), QStringLiteral("300"));
    QCOMPARE(lv->topLevelItem(4)->text(1), QStringLiteral("Пусто"));
    QVERIFY(shown.empty());

    // A poll in flight as the window closes; the ends of both must not wait on each other.
    form->Timer1Timer();
    QElapsedTimer ending;
    ending.start();
    form->close();
    form.reset();
    embedded.reset();
    QVERIFY2(ending.elapsed() < 10000, "the window and the embedded device did not end"); // a hang, not a duration
}

void WindowGatewayTest::refusedGatewayIsToldInTheBox() {
    // A bound port with nothing listening refuses every connection.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    QVERIFY(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) == 0);
    const QString port = QString::number(ntohs(address.sin_port));

    const QString caption = control<QPushButton>("Button1")->text();
    connect_to(QStringLiteral("tcp://127.0.0.1:") + port);
    ::close(fd);
    QCOMPARE(int(shown.size()), 1);
    QCOMPARE(shown[0].caption, QString::fromUtf8(application_title));
    QCOMPARE(shown[0].text, QStringLiteral("Не могу открыть COM порт!\nШлюз tcp://127.0.0.1:%1 отказал в соединении: "
                                           "на порту %1 нет службы Modbus TCP.")
                                .arg(port));
    QVERIFY(!form->panel_state().link.is_open());
    QCOMPARE(control<QPushButton>("Button1")->text(), caption);

    // A malformed gateway name is refused before anything is opened, saying what is wrong with it.
    shown.clear();
    connect_to(QStringLiteral("tcp://gateway:http"));
    QCOMPARE(int(shown.size()), 1);
    QCOMPARE(shown[0].text, QStringLiteral("Не могу открыть COM порт!\nИмя шлюза «tcp://gateway:http» записано "
                                           "неверно: порт должен быть числом от 1 до 65535."));
}

void WindowGatewayTest::leavingAConnectToASilentGateway_data() {
    QTest::addColumn<bool>("close");
    QTest::newRow("Завершить сеанс") << false;
    QTest::newRow("the window closes") << true;
}

// A connect to a gateway that never answers gives way to the operator: a disconnect or the window closing
// ends it at once, not after its 3 s, and the next connect goes out without waiting for them.
void WindowGatewayTest::leavingAConnectToASilentGateway() {
    QFETCH(bool, close);
    const sim::IdleGateway gateway(sim::IdleGateway::Queue::full);
    set_port(QString::fromStdString(gateway.port_name()));
    control<QPushButton>("Button1")->click();
    QTest::qWait(300);
    QVERIFY(!form->wait_for_device(0)); // the connect waits for the gateway

    QElapsedTimer left;
    left.start();
    if (close)
        QVERIFY(form->close());
    else
        click("Button1");
    // A bound that catches the connect's own 3 s; bench/gateway_leave measures how long it really takes.
    QVERIFY2(left.elapsed() < 2000, qPrintable(QStringLiteral("%1 ms").arg(left.elapsed())));
    QVERIFY(shown.empty());
    QVERIFY(!form->panel_state().link.is_open());
    if (close) {
        QVERIFY(form->isHidden());
        return;
    }
    QCOMPARE(control<QPushButton>("Button1")->text(), disconnected);
    connect_to(QString::fromStdString(server->port_name()));
    QVERIFY(form->panel_state().link.is_open());
    QVERIFY(shown.empty());
}

void WindowGatewayTest::leftQueuedConnectOpensNothing_data() {
    QTest::addColumn<bool>("close");
    QTest::newRow("a disconnect behind it") << false;
    QTest::newRow("the window closes") << true;
}

// A connect still waiting its turn when the operator leaves it opens nothing. The connect before it is held
// where it hands its outcome to the window, which takes no events meanwhile: the clicks below all come
// while it runs.
void WindowGatewayTest::leftQueuedConnectOpensNothing() {
    QFETCH(bool, close);
    sim::IdleGateway queued(sim::IdleGateway::Queue::room);
    set_port(QString::fromStdString(server->port_name()));
    control<QPushButton>("Button1")->click();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    control<QPushButton>("Button1")->click(); // leaves the running connect
    set_port(QString::fromStdString(queued.port_name()));
    control<QPushButton>("Button1")->click(); // the connect that waits its turn
    if (close)
        QVERIFY(form->close());
    else {
        control<QPushButton>("Button1")->click();
        QVERIFY(form->wait_for_device());
        QCOMPARE(control<QPushButton>("Button1")->text(), disconnected);
    }
    QCOMPARE(queued.take_connections(), 0);
    QVERIFY(!form->panel_state().link.is_open());
    QVERIFY(shown.empty());
}

int main(int argc, char **argv) {
    PanelApplication app(argc, argv);
    WindowGatewayTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_gateway_test.moc"
