#include "modbus_exception.h"

#include "control_texts.h"

namespace tonalit {

std::string exception_name(int code) {
    for (const auto &[known, name] : control_texts::exception_names)
        if (known == code)
            return name;
    return {};
}

std::string exception_text(int code) {
    const std::string name = exception_name(code);
    std::string text = control_texts::exception_number(code);
    return name.empty() ? text : text + " (" + name + ")";
}

std::string refusal_text(int code) { return control_texts::refusal(exception_text(code)); }

std::string describe(WaitOutcome outcome) {
    switch (outcome) {
    case WaitOutcome::silent:
        return control_texts::device_silent;
    case WaitOutcome::stuck: // every poll was answered "busy": the device is there, the command never ends
        return control_texts::device_stuck;
    default:
        return "";
    }
}

std::string describe(WaitOutcome outcome, const Link &link) {
    std::string text = describe(outcome);
    if (!text.empty() && link.last_outcome() == ExchangeOutcome::exception)
        text += "\n" + refusal_text(link.last_exception_code());
    return text;
}

} // namespace tonalit
