#include "rtu_crc.h"

#include <array>

namespace tonalit {

namespace {

// The CRC of every byte value, so a byte costs one look-up instead of eight shifts: the exchange log
// rebuilds the frame of every request, 257 bytes for a chunk.
constexpr std::array<std::uint16_t, 256> crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        std::uint16_t crc = static_cast<std::uint16_t>(value);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        table[value] = crc;
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> crc_of_byte = crc_table();

} // namespace

std::uint16_t rtu_crc(const std::uint8_t *data, std::size_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < size; ++i)
        crc = static_cast<std::uint16_t>((crc >> 8) ^ crc_of_byte[(crc ^ data[i]) & 0xFF]);
    return crc;
}

void append_rtu_crc(std::vector<std::uint8_t> &frame) {
    const std::uint16_t crc = rtu_crc(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

bool rtu_crc_ok(const std::vector<std::uint8_t> &frame) {
    if (frame.size() < 4)
        return false;
    const std::uint16_t crc = rtu_crc(frame.data(), frame.size() - 2);
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

} // namespace tonalit
