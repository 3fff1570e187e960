#pragma once
// The one integer conversion of the panel: optional sign and decimal digits into a 32-bit int; and the one
// way a byte count is written for the operator.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tonalit {

class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const std::string &text);
};

// Throws ConversionError naming the text when it is not an integer that fits 32 bits.
int parse_int(const std::string &text);

// A count of bytes as the operator reads it, in groups of three digits: 70001 → "70 001" (a plain space).
// Negative counts show as 0.
std::string grouped_number(std::int64_t value);

// The device's line speeds as the operator reads them: "9600, 14400, 38400, 57600, 115200".
std::string uart_speeds_text();

} // namespace tonalit
