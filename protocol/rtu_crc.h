#pragma once
// CRC-16/MODBUS, the check of every RTU frame; it goes on the line low byte first.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tonalit {

std::uint16_t rtu_crc(const std::uint8_t *data, std::size_t size);
// Appends the frame's CRC, low byte first.
void append_rtu_crc(std::vector<std::uint8_t> &frame);
// The frame is at least 4 bytes long and its last two bytes are the CRC of the rest.
bool rtu_crc_ok(const std::vector<std::uint8_t> &frame);

} // namespace tonalit
