#pragma once
// The window tests' fixture: the main window of window_driver.h and the simulated device it talks to, with
// the device's log of requests.

#include "sim_device.h"
#include "window_driver.h"

#include <QStringList>

#include <memory>

namespace tonalit::test {

class WindowFixture : public WindowDriver {
protected:
    // The window goes before the device it talks to, as when the form was declared after the device.
    ~WindowFixture() { form.reset(); }

    // Connects to the simulated device with the line settings the window shows; the connect's requests
    // are taken from the device's log.
    void connect_to_device() const {
        set_port(QString::fromStdString(device->port()));
        click("Button1");
        QVERIFY(form->panel_state().link.is_open());
        take_log();
    }

    // The device's requests since the last call, as its log lines; the log is emptied.
    QStringList take_log() const {
        QStringList lines;
        for (const sim::Request &request : device->log())
            lines << QString::fromStdString(request.text());
        device->clear_log();
        return lines;
    }

    std::unique_ptr<sim::Device> device;
};

} // namespace tonalit::test
