#include "screenshot.h"

#include "status_poll.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr int check_interval_ms = 50;

std::vector<QWidget *> boxes_up() {
    std::vector<QWidget *> boxes;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && qobject_cast<QMessageBox *>(widget) != nullptr)
            boxes.push_back(widget);
    }
    return boxes;
}

// The window and the boxes over it, each where it stands on screen, on one picture that holds them all.
QImage picture(QWidget &window) {
    const std::vector<QWidget *> boxes = boxes_up();
    QRect area = window.geometry();
    for (const QWidget *box : boxes)
        area |= box->geometry();
    QImage image(area.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.drawPixmap(window.geometry().topLeft() - area.topLeft(), window.grab());
    for (QWidget *box : boxes)
        painter.drawPixmap(box->geometry().topLeft() - area.topLeft(), box->grab());
    return image;
}

} // namespace

void take_screenshot(QWidget &window, const QString &file, std::chrono::milliseconds deadline) {
    // A polled status is a status label whose text is neither the one it started with nor the reset text.
    const tonalit::StatusTexts reset = tonalit::reset_status_texts();
    std::vector<std::pair<QLabel *, QString>> status;
    for (const auto &[name, reset_text] : std::array<std::pair<const char *, std::string>, 3>{
             {{"temp_l", reset.temperature}, {"vol_l", reset.volume}, {"state_l", reset.state}}}) {
        if (QLabel *label = window.findChild<QLabel *>(QString::fromLatin1(name)))
            status.emplace_back(label, QString::fromStdString(reset_text));
    }
    std::vector<QString> started_with;
    for (const auto &[label, reset_text] : status)
        started_with.push_back(label->text());

    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    // The checks run also inside the event loop of a box the connect shows.
    auto *check = new QTimer(&window);
    check->setInterval(check_interval_ms);
    QObject::connect(check, &QTimer::timeout, &window, [&window, check, clock, deadline, file, status, started_with] {
        bool polled = false;
        for (std::size_t i = 0; i < status.size(); ++i) {
            const QString text = status[i].first->text();
            polled = polled || (text != started_with[i] && text != status[i].second);
        }
        if (!polled && boxes_up().empty() && clock->elapsed() < deadline.count())
            return;
        check->stop();
        const bool saved = picture(window).save(file, "PNG");
        if (!saved)
            std::fprintf(stderr, "tonalit-panel: cannot write the picture into %s\n", qUtf8Printable(file));
        QCoreApplication::exit(saved ? 0 : 1);
    });
    check->start();
    if (auto *connect_button = window.findChild<QPushButton *>(QStringLiteral("Button1")))
        QTimer::singleShot(0, connect_button, &QPushButton::click);
}

void end_screenshot_run_by(std::chrono::milliseconds limit) {
    std::thread([limit] {
        std::this_thread::sleep_for(limit);
        std::fputs("tonalit-panel: the window did not get to its picture in time; giving up\n", stderr);
        std::_Exit(1);
    }).detach();
}
