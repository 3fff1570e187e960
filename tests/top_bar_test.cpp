// The main window's port box offscreen: the system's ports after the nine COM items, read again each
// time the list opens without disturbing what the operator typed or chose; and the open-failure box
// with its line of detail.

#include "port_combo_box.h"
#include "port_link_folder.h"
#include "window_fixture.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

class TopBarTest : public QObject, private tonalit::test::WindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { form.reset(); }

    void systemPortsFollowTheNineItems();
    void reopeningKeepsTypedTextAndSelection();
    void openFailureSaysWhy();
    void longNameShownFromItsStart();
    void stableNamesFollowTheSystemsPorts();

private:
    // Opens the list and closes it again, as the operator would when looking for an adapter.
    void open_list() {
        box->showPopup();
        box->hidePopup();
    }
    QStringList items() const {
        QStringList texts;
        for (int i = 0; i < box->count(); ++i)
            texts << box->itemText(i);
        return texts;
    }

    PortComboBox *box = nullptr;
    std::vector<tonalit::SystemPort> reported; // what the system reports at the next opening
    QTemporaryDir no_links;                    // the stable names' folder, empty unless a test fills it
    QStringList shown;                         // texts of the message boxes
};

namespace {

const QStringList com_items = {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"};
const tonalit::SystemPort usb0{"ttyUSB0", "/dev/ttyUSB0", "USB-RS485 adapter", "Example Devices"};
const tonalit::SystemPort acm0{"ttyACM0", "/dev/ttyACM0", "", ""};

} // namespace

void TopBarTest::init() {
    reported.clear();
    shown.clear();
    open_window([this](QMessageBox::Icon, const QString &, const QString &text) { shown << text; });
    box = control<PortComboBox>("com_cb");
    box->set_port_source([this] { return reported; });
    box->set_link_folder(no_links.path().toStdString());
}

void TopBarTest::systemPortsFollowTheNineItems() {
    reported = {usb0, {"ttyS1", "/dev/ttyS1", "", ""}, acm0}; // COM2 opens /dev/ttyS1 already
    open_list();
    QCOMPARE(items(), (com_items + QStringList{"/dev/ttyUSB0", "/dev/ttyACM0"}));
    QCOMPARE(box->itemData(9, Qt::ToolTipRole).toString(),
             QStringLiteral("USB-RS485 adapter\nПроизводитель: Example Devices"));
    QVERIFY(!box->itemData(10, Qt::ToolTipRole).isValid());
    QCOMPARE(box->currentText(), QStringLiteral("COM2"));
    QCOMPARE(box->currentIndex(), 1);

    // An adapter pulled out leaves the list at the next opening.
    reported = {acm0};
    open_list();
    QCOMPARE(items(), (com_items + QStringList{"/dev/ttyACM0"}));
}

void TopBarTest::reopeningKeepsTypedTextAndSelection() {
    reported = {usb0};
    open_list();
    box->setCurrentIndex(9);
    QCOMPARE(box->currentText(), QStringLiteral("/dev/ttyUSB0"));

    // A port plugged in before it moves the chosen item; the choice follows it.
    reported = {acm0, usb0};
    open_list();
    QCOMPARE(box->currentIndex(), 10);
    QCOMPARE(box->currentText(), QStringLiteral("/dev/ttyUSB0"));

    // The chosen port gone: its text stays for the operator, and no item is selected.
    reported = {acm0};
    open_list();
    QCOMPARE(box->currentText(), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(box->currentIndex(), -1);

    // Text being typed, with its cursor, survives an opening that changes the items.
    box->setCurrentIndex(1);
    box->lineEdit()->setText(QStringLiteral("/dev/ttyAC"));
    box->lineEdit()->setCursorPosition(5);
    reported = {usb0, acm0};
    open_list();
    QCOMPARE(items(), (com_items + QStringList{"/dev/ttyUSB0", "/dev/ttyACM0"}));
    QCOMPARE(box->currentText(), QStringLiteral("/dev/ttyAC"));
    QCOMPARE(box->lineEdit()->cursorPosition(), 5);
}

void TopBarTest::openFailureSaysWhy() {
    box->setEditText(QStringLiteral("/dev/ttyNone9"));
    form->Button1Click();
    QVERIFY(form->wait_for_device());
    QCOMPARE(shown, QStringList{QStringLiteral("Не могу открыть COM порт!\n"
                                               "Порт /dev/ttyNone9 не существует: устройство не найдено или не "
                                               "подключено.")});

    // A name refused before anything is opened says what is wrong with it.
    shown.clear();
    box->setEditText(QString());
    form->Button1Click();
    QVERIFY(form->wait_for_device());
    QCOMPARE(shown, QStringList{QStringLiteral("Не могу открыть COM порт!\nИмя порта не задано: введите COMn, путь к "
                                               "порту (например /dev/ttyUSB0) или tcp://УЗЕЛ:ПОРТ.")});

    // So is a typed speed of 0, the one number the library refuses.
    shown.clear();
    box->setEditText(QStringLiteral("/dev/ttyNone9"));
    form->findChild<QComboBox *>(QStringLiteral("uartspeed_cb"))->setEditText(QStringLiteral("0"));
    form->Button1Click();
    QVERIFY(form->wait_for_device());
    QCOMPARE(shown, QStringList{QStringLiteral("Не могу открыть COM порт!\nСкорость 0 бит/с не годится для линии: "
                                               "выберите одну из скоростей устройства, 9600, 14400, 38400, 57600, "
                                               "115200 бит/с.")});
}

// A name wider than the box: its start is in view, the whole name in the tooltip, and the open list is
// wide enough for the widest item.
void TopBarTest::longNameShownFromItsStart() {
    const QString preset = QStringLiteral("/dev/serial/by-id/usb-Example_RS485_Adapter_A10K2Z3Q-if00-port0");
    form->set_port_text(preset);
    QCOMPARE(box->currentText(), preset);
    QCOMPARE(box->lineEdit()->cursorPosition(), 0);
    QCOMPARE(box->toolTip(), preset);
    form->set_port_text(QStringLiteral("COM2"));
    QCOMPARE(box->toolTip(), QString()); // a name that fits needs none

    // Chosen from the list, a name longer than the box.
    const QString item = QStringLiteral("/dev/ttyXRUSB12");
    const int item_width = box->fontMetrics().horizontalAdvance(item);
    QVERIFY(item_width > box->lineEdit()->width());
    reported = {{"ttyXRUSB12", item.toStdString(), "", ""}};
    box->showPopup();
    QVERIFY(box->view()->width() >= item_width);
    box->hidePopup();
    box->setCurrentIndex(9);
    QCOMPARE(box->currentText(), item);
    QCOMPARE(box->lineEdit()->cursorPosition(), 0);
    QCOMPARE(box->toolTip(), item);
}

// The stable names after the system's ports, each telling the node it leads to; a 60-character one chosen
// shows whole in the tooltip and the open list, while the box and the window keep their sizes.
void TopBarTest::stableNamesFollowTheSystemsPorts() {
    const int pty = posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(pty >= 0);
    QVERIFY(grantpt(pty) == 0 && unlockpt(pty) == 0);
    const std::string node = ptsname(pty);
    const tonalit::test::PortLinkFolder link(node);
    box->set_link_folder(link.folder());
    reported = {{"ttyUSB0", node, "USB-RS485 adapter", "Example Devices"}};
    const QSize box_size = box->size(), window_size = form->size();

    open_list();
    const QString name = QString::fromStdString(link.path());
    QCOMPARE(items(), (com_items + QStringList{QString::fromStdString(node), name}));
    QCOMPARE(box->itemData(10, Qt::ToolTipRole).toString(),
             QStringLiteral("Ссылка на %1\nUSB-RS485 adapter\nПроизводитель: Example Devices")
                 .arg(QString::fromStdString(node)));

    box->showPopup();
    QVERIFY(box->view()->width() >= box->fontMetrics().horizontalAdvance(name));
    box->hidePopup();
    box->setCurrentIndex(10);
    QCOMPARE(box->currentText(), name);
    QCOMPARE(box->lineEdit()->cursorPosition(), 0);
    QCOMPARE(box->toolTip(), name);
    QCOMPARE(box->size(), box_size);
    QCOMPARE(form->size(), window_size);
    ::close(pty);
}

int main(int argc, char **argv) {
    PanelApplication app(argc, argv);
    TopBarTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "top_bar_test.moc"
