#pragma once
// Frames written as the exchange log shows them ("32 03 02 00 0C BC 45"), and a few requests and answers of
// the device at 50 that the protocol tests share.

#include "line_reader.h"

#include <cstdint>
#include <string>

namespace tonalit::test {

inline LineBytes from_hex(const std::string &text) {
    LineBytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// A read of reg_volume at 50 and its answer 12; a write of reg_remote and its answer (itself).
inline constexpr const char *read_request = "32 03 00 06 00 01 61 C8";
inline constexpr const char *read_answer = "32 03 02 00 0C BC 45";
inline constexpr const char *write_request = "32 06 00 05 00 01 5D C8";
// A write of 7 into register 14 with 0x10, and its answer.
inline constexpr const char *write_many_request = "32 10 00 0E 00 01 02 00 07 A6 4D";
inline constexpr const char *write_many_answer = "32 10 00 0E 00 01 65 C9";

} // namespace tonalit::test
