// The port list's offer of the system's ports, and the line that says why a port did not open: missing,
// without permission, or held exclusively by another program. The opens are real: libmodbus on a pty.

#include "connection.h"
#include "open_failure.h"
#include "port_offer.h"
#include "process_helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

namespace tonalit {
void PrintTo(const OfferedPort &port, std::ostream *os) { *os << '"' << port.text << "\" [" << port.tooltip << ']'; }
} // namespace tonalit

namespace tonalit::test {
namespace {

const std::vector<std::string> com_items{"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9"};

TEST(PortOffer, LinuxPortsByPathWithoutRepeats) {
    const std::vector<SystemPort> reported{
        {"ttyS0", "/dev/ttyS0", "", ""}, // COM1 opens it already
        {"ttyUSB0", "/dev/ttyUSB0", "USB-RS485 adapter", "Example Devices"},
        {"ttyS12", "/dev/ttyS12", "", ""},
        {"ttyACM0", "/dev/ttyACM0", "", "Example Devices"},
        {"ttyUSB7", "/dev/serial/usb-long-7", "Named by its path", ""},
        {"ttyUSB0", "/dev/ttyUSB0", "reported twice", ""},
    };
    const std::vector<OfferedPort> expected{
        {"/dev/ttyUSB0", "USB-RS485 adapter\nПроизводитель: Example Devices"},
        {"/dev/ttyS12", ""},
        {"/dev/ttyACM0", "Производитель: Example Devices"},
        {"/dev/serial/usb-long-7", "Named by its path"},
    };
    EXPECT_EQ(offered_ports(com_items, reported, {}, PortPlatform::linux_like), expected);
}

// The stable names follow the system's ports, each telling the node it leads to and what the system
// reports of that node.
TEST(PortOffer, StableNamesAfterTheSystemsPorts) {
    const std::string by_id = "/dev/serial/by-id/usb-Vendor_USB_UART_A50285BI-if00-port0";
    const std::vector<SystemPort> reported{{"ttyUSB0", "/dev/ttyUSB0", "USB UART", "Vendor"}};
    const std::vector<PortLink> links{{by_id, "/dev/ttyUSB0"}, {"/dev/serial/by-id/usb-Other-port0", "/dev/ttyUSB3"}};
    const std::vector<OfferedPort> expected{
        {"/dev/ttyUSB0", "USB UART\nПроизводитель: Vendor"},
        {by_id, "Ссылка на /dev/ttyUSB0\nUSB UART\nПроизводитель: Vendor"},
        {"/dev/serial/by-id/usb-Other-port0", "Ссылка на /dev/ttyUSB3"}, // a node the system did not report
    };
    EXPECT_EQ(offered_ports(com_items, reported, links, PortPlatform::linux_like), expected);
}

// A folder of links as the system keeps it: links to nodes, a link left behind by an adapter pulled
// out, and a file that is no link.
TEST(PortOffer, LinksReadFromTheFolder) {
    char folder[] = "/tmp/port_links_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    const int pty = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(pty, 0);
    ASSERT_EQ(grantpt(pty), 0);
    ASSERT_EQ(unlockpt(pty), 0);
    const std::string node = ptsname(pty);
    ASSERT_EQ(symlink(node.c_str(), (dir + "/usb-B-port0").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", (dir + "/usb-A-port0").c_str()), 0);
    ASSERT_EQ(symlink((dir + "/gone").c_str(), (dir + "/usb-C-port0").c_str()), 0);
    std::fclose(std::fopen((dir + "/not-a-link").c_str(), "w"));

    const std::vector<PortLink> links = port_links(dir);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].path, dir + "/usb-A-port0");
    EXPECT_EQ(links[0].target, "/dev/null");
    EXPECT_EQ(links[1].path, dir + "/usb-B-port0");
    EXPECT_EQ(links[1].target, node);
    EXPECT_TRUE(port_links(dir + "/missing").empty());

    for (const char *name : {"/usb-A-port0", "/usb-B-port0", "/usb-C-port0", "/not-a-link"})
        std::remove((dir + name).c_str());
    ::rmdir(folder);
    ::close(pty);
}

TEST(PortOffer, WindowsPortsByNameAboveTheNine) {
    const std::vector<SystemPort> reported{
        {"COM3", "\\\\.\\COM3", "Communications Port", ""},
        {"COM12", "\\\\.\\COM12", "USB Serial Port", "Example Devices"},
    };
    const std::vector<OfferedPort> expected{{"COM12", "USB Serial Port\nПроизводитель: Example Devices"}};
    EXPECT_EQ(offered_ports(com_items, reported, {}, PortPlatform::windows), expected);
}

// The system error of the panel's connect to path, with the rights of an ordinary user: root opens any
// node whatever its mode or exclusive flag, so as root the connect runs in a child that gives them up.
int unprivileged_open_errno(const std::string &path) {
    const auto open_errno = [&path] {
        PanelState state;
        const ConnectOutcome outcome = connect(state, {path, "115200", "50"});
        return outcome.result == ConnectResult::open_failed ? outcome.open_errno : 0;
    };
    return support::as_ordinary_user(open_errno);
}

// A bare pseudo-terminal whose slave side stands for a serial port.
class Pty : public ::testing::Test {
protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        path = ptsname(master);
    }
    void TearDown() override {
        if (holder >= 0)
            ::close(holder);
        ::close(master);
    }

    int master = -1, holder = -1;
    std::string path;
};

TEST_F(Pty, MissingPortSaysItDoesNotExist) {
    PanelState state;
    const ConnectOutcome outcome = connect(state, {"/dev/ttyNone9", "115200", "50"});
    ASSERT_EQ(outcome.result, ConnectResult::open_failed);
    EXPECT_EQ(outcome.open_errno, ENOENT);
    EXPECT_EQ(open_failure("/dev/ttyNone9", outcome.open_errno).detail,
              "Порт /dev/ttyNone9 не существует: устройство не найдено или не подключено.");
    // A COM name tells the path it stands for.
    EXPECT_EQ(open_failure("COM99", ENOENT).detail,
              "Порт COM99 (/dev/ttyS98) не существует: устройство не найдено или не подключено.");
}

TEST_F(Pty, PortWithoutPermissionSaysSo) {
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    const int error = unprivileged_open_errno(path);
    ASSERT_EQ(error, EACCES);
    EXPECT_EQ(open_failure(path, error).detail, "Нет прав на открытие порта " + path + ".");
}

TEST_F(Pty, PortHeldExclusivelySaysItIsBusy) {
    // Another program holds the port with the exclusive flag, as serial tools built on Qt do. libmodbus
    // itself takes no lock, so a port the panel holds is never reported busy.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    holder = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(ioctl(holder, TIOCEXCL), 0);
    const int error = unprivileged_open_errno(path);
    ASSERT_EQ(error, EBUSY);
    EXPECT_EQ(open_failure(path, error).detail, "Порт " + path + " занят: его уже открыла другая программа.");
}

// A device node stands in as a file whose group may read and write it: dialout where that group
// exists (root may give the file to it), else the file's own group.
class GroupOwnedNode : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/ttyGroupXXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        ::close(fd);
        path = name;
        const group *dialout = getgrnam("dialout");
        if (dialout != nullptr && geteuid() == 0) {
            ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
        }
        struct stat node {};
        ASSERT_EQ(stat(path.c_str(), &node), 0);
        const group *owner = getgrgid(node.st_gid);
        ASSERT_NE(owner, nullptr);
        group_name = owner->gr_name;
        root_group = node.st_gid == 0;
    }
    void TearDown() override { std::remove(path.c_str()); }

    std::string path, group_name;
    bool root_group = false;
};

TEST_F(GroupOwnedNode, NoPermissionNamesTheGroupAndTheCommand) {
    if (root_group)
        GTEST_SKIP() << "the file's group is root's and dialout does not exist";
    ASSERT_EQ(chmod(path.c_str(), 0660), 0);
    const std::string expected = "Нет прав на открытие порта " + path + ": доступ к нему есть у группы " + group_name +
                                 ". Добавьте себя в эту группу командой sudo usermod -aG " + group_name +
                                 " $USER и войдите в систему заново.";
    EXPECT_EQ(open_failure(path, EACCES).detail, expected);
    EXPECT_EQ(open_failure(path, EPERM).detail, expected);
    // A group that may not read and write the node is no help to join.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_EQ(open_failure(path, EACCES).detail, "Нет прав на открытие порта " + path + ".");
}

// Every name refused before the line is used, and why, through the connect's real open: the name's text,
// or a path that opens no serial port. A refused name is the operator's mistake, not the port's state.
TEST(OpenFailureDetail, EveryRefusedNameSaysWhy) {
    char file[] = "/tmp/not_a_port_XXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string bad_gateway = "» записано неверно: ";
    struct Case {
        std::string port;
        ConnectResult result;
        std::string detail;
    };
    const std::vector<Case> cases{
        {"", ConnectResult::setup_failed,
         "Имя порта не задано: введите COMn, путь к порту (например /dev/ttyUSB0) или tcp://УЗЕЛ:ПОРТ."},
        {"tcp://", ConnectResult::setup_failed,
         "Имя шлюза «tcp://" + bad_gateway + "нет узла; нужно tcp://УЗЕЛ или tcp://УЗЕЛ:ПОРТ."},
        {"tcp://[::1", ConnectResult::setup_failed,
         "Имя шлюза «tcp://[::1" + bad_gateway + "не закрыта скобка «]» адреса IPv6."},
        {"tcp://[::1]:0", ConnectResult::setup_failed,
         "Имя шлюза «tcp://[::1]:0" + bad_gateway + "порт должен быть числом от 1 до 65535."},
        {"tcp://gw:65536", ConnectResult::setup_failed,
         "Имя шлюза «tcp://gw:65536" + bad_gateway + "порт должен быть числом от 1 до 65535."},
        {"tcp://gw:502x", ConnectResult::setup_failed,
         "Имя шлюза «tcp://gw:502x" + bad_gateway + "порт должен быть числом от 1 до 65535."},
        {"tcp://g w", ConnectResult::setup_failed,
         "Имя шлюза «tcp://g w" + bad_gateway +
             "узел должен быть именем, адресом IPv4 или адресом IPv6 в скобках [ ]."},
        {"rtuovertcp://", ConnectResult::setup_failed,
         "Имя преобразователя «rtuovertcp://" + bad_gateway + "нет узла; нужно rtuovertcp://УЗЕЛ:ПОРТ."},
        {"rtuovertcp://10.0.0.7", ConnectResult::setup_failed,
         "Имя преобразователя «rtuovertcp://10.0.0.7" + bad_gateway + "нет порта; нужно rtuovertcp://УЗЕЛ:ПОРТ."},
        {"rtuovertcp://[::1", ConnectResult::setup_failed,
         "Имя преобразователя «rtuovertcp://[::1" + bad_gateway + "не закрыта скобка «]» адреса IPv6."},
        {"rtuovertcp://conv:0", ConnectResult::setup_failed,
         "Имя преобразователя «rtuovertcp://conv:0" + bad_gateway + "порт должен быть числом от 1 до 65535."},
        {"rtuovertcp://c v:4001", ConnectResult::setup_failed,
         "Имя преобразователя «rtuovertcp://c v:4001" + bad_gateway +
             "узел должен быть именем, адресом IPv4 или адресом IPv6 в скобках [ ]."},
        {file, ConnectResult::open_failed,
         std::string(file) + " не последовательный порт: это обычный файл или устройство другого рода."},
        {"/dev/null", ConnectResult::open_failed,
         "/dev/null не последовательный порт: это обычный файл или устройство другого рода."},
        {"/tmp", ConnectResult::open_failed,
         "/tmp не последовательный порт: это обычный файл или устройство другого рода."},
    };
    for (const Case &c : cases) {
        PanelState state;
        const ConnectOutcome outcome = connect(state, {c.port, "115200", "50"});
        EXPECT_EQ(outcome.result, c.result) << c.port;
        const OpenFailure failure = open_failure(c.port, outcome.open_errno);
        EXPECT_EQ(failure.detail, c.detail) << c.port;
        EXPECT_TRUE(failure.name_refused) << c.port;
        EXPECT_EQ(failure.text(), "Не могу открыть COM порт!\n" + c.detail);
        EXPECT_FALSE(state.link.is_open());
    }
    std::remove(file);

    // A port that is missing, busy or not permitted may open later: not the name's fault.
    EXPECT_FALSE(open_failure("/dev/ttyNone9", ENOENT).name_refused);
    EXPECT_FALSE(open_failure("/dev/ttyUSB0", EBUSY).name_refused);
    EXPECT_FALSE(open_failure("tcp://127.0.0.1:1", ECONNREFUSED).name_refused);
}

// The library refuses a speed of 0 alone; the box says so rather than nothing.
TEST(OpenFailureDetail, ZeroSpeedIsTold) {
    PanelState state;
    const ConnectOutcome outcome = connect(state, {"/dev/ttyNone9", "0", "50"});
    EXPECT_EQ(outcome.result, ConnectResult::setup_failed);
    EXPECT_FALSE(state.link.is_open());
    EXPECT_EQ(setup_failure("/dev/ttyNone9", outcome.speed).text(),
              "Не могу открыть COM порт!\nСкорость 0 бит/с не годится для линии: выберите одну из скоростей "
              "устройства, 9600, 14400, 38400, 57600, 115200 бит/с.");
    // A name's own fault comes first; an empty name with any speed says what is wrong with the name.
    EXPECT_EQ(setup_failure("", 0).detail, open_failure("", 0).detail);
    EXPECT_EQ(setup_failure("/dev/ttyS0", 115200).detail, "");
}

TEST(OpenFailureDetail, OtherErrorsCarryTheSystemText) {
    EXPECT_EQ(open_failure("/tmp/x", EISDIR).detail,
              "Порт /tmp/x не открылся: система сообщает «Is a directory» (код 21).");
    EXPECT_EQ(open_failure("COM2", 0).detail, "");
    EXPECT_EQ(open_failure("COM2", 0).text(), "Не могу открыть COM порт!");
}

} // namespace
} // namespace tonalit::test
