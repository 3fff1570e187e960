#pragma once
// Every message box of the panel goes through one presenter, so tests can answer it without a modal loop.

#include <QMessageBox>
#include <QString>

#include <functional>
#include <type_traits>
#include <utility>

class QWidget;

// Shows a box with the given buttons and returns the one pressed. Made from a function of (icon, caption,
// text, buttons) that answers, or from a function of (icon, caption, text) that only looks: such a presenter
// answers every question with no button, which the callers take as "no".
class MessagePresenter {
public:
    using Icon = QMessageBox::Icon;
    using Buttons = QMessageBox::StandardButtons;
    using Answer = QMessageBox::StandardButton;

    MessagePresenter() = default;

    template <
        typename F,
        std::enable_if_t<std::is_invocable_r_v<Answer, F &, Icon, const QString &, const QString &, Buttons>, int> = 0>
    MessagePresenter(F show) : show_(std::move(show)) {}

    template <typename F, std::enable_if_t<!std::is_invocable_v<F &, Icon, const QString &, const QString &, Buttons> &&
                                               std::is_invocable_v<F &, Icon, const QString &, const QString &>,
                                           int> = 0>
    MessagePresenter(F show)
        : show_([show = std::move(show)](Icon icon, const QString &caption, const QString &text, Buttons) mutable {
              show(icon, caption, text);
              return QMessageBox::NoButton;
          }) {}

    // A box with one OK button.
    void operator()(Icon icon, const QString &caption, const QString &text) const {
        if (show_)
            show_(icon, caption, text, QMessageBox::Ok);
    }
    Answer ask(Icon icon, const QString &caption, const QString &text, Buttons buttons) const {
        return show_ ? show_(icon, caption, text, buttons) : QMessageBox::NoButton;
    }

private:
    std::function<Answer(Icon, const QString &, const QString &, Buttons)> show_;
};

// The operator's presenter: a modal box owned by parent (none when null).
MessagePresenter modal_message_box(QWidget *parent);
