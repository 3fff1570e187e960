#pragma once
// The one integer conversion of the panel: optional sign and decimal digits into a 32-bit int.

#include <stdexcept>
#include <string>

namespace tonalit {

class ConversionError : public std::runtime_error {
public:
    explicit ConversionError(const std::string &text);
};

// Throws ConversionError naming the text when it is not an integer that fits 32 bits.
int parse_int(const std::string &text);

} // namespace tonalit
