#pragma once
// The benchmark programs' command lines: a bad option is a UsageError, and a number is checked once.

#include "number_text.h"

#include <stdexcept>
#include <string>

namespace tonalit::bench {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The option's decimal value, from min to max.
inline int number_option(const std::string &option, const char *text, int min, int max) {
    int value;
    try {
        value = parse_int(text);
    } catch (const ConversionError &) {
        throw UsageError(option + ": not a number: " + text);
    }
    if (value < min || value > max)
        throw UsageError(option + ": out of range: " + text);
    return value;
}

} // namespace tonalit::bench
