#pragma once
// The panel's picture from the command line: connect, wait until the window has something to show,
// save what is on screen, quit.

#include <QString>

#include <chrono>

class QWidget;

// Clicks the window's connect button and saves the window, with any box that is up over it, into file
// as soon as the window shows a polled status or a box is up, at the latest after deadline; then quits
// the event loop with 0, or 1 when the file cannot be written.
void take_screenshot(QWidget &window, const QString &file, std::chrono::milliseconds deadline);

// Ends the process with 1 after limit if it is still running then, so that a run that saves a picture
// ends also when the window thread is held up.
void end_screenshot_run_by(std::chrono::milliseconds limit);
