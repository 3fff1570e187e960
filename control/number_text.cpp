#include "number_text.h"

#include "control_texts.h"
#include "registers.h"

namespace tonalit {

ConversionError::ConversionError(const std::string &text) : std::runtime_error(control_texts::not_an_integer(text)) {}

int parse_int(const std::string &text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i == text.size())
        throw ConversionError(text);
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            throw ConversionError(text);
        value = value * 10 + (text[i] - '0');
        if (value > 2147483648LL)
            throw ConversionError(text);
    }
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        throw ConversionError(text);
    return static_cast<int>(value);
}

std::string grouped_number(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? 0 : value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), " ");
    return digits;
}

std::string uart_speeds_text() {
    std::string text;
    for (const int speed : uart_speeds)
        text += (text.empty() ? "" : ", ") + std::to_string(speed);
    return text;
}

} // namespace tonalit
