#pragma once
// The device's two word orders for 32-bit values, and the packing of chunk bytes into registers.

#include <cstdint>
#include <string>

namespace tonalit {

// A size the panel sends (erase, commit): high half first.
struct SizeHalves {
    std::uint16_t high;
    std::uint16_t low;
};
SizeHalves size_halves(std::uint32_t size);

// The size a slot report carries: low half in word 0, high half in word 1.
constexpr std::uint32_t empty_slot_size = 0xFFFFFFFFu;
std::uint32_t report_size(std::uint16_t word0, std::uint16_t word1);
bool report_empty(std::uint16_t word0, std::uint16_t word1);

// Packs n bytes into ceil(n/2) registers: register k = byte 2k + 256 * byte 2k+1; the unused
// high half of an odd chunk's last register is 0. Returns the register count.
int pack_chunk(const std::uint8_t *bytes, int n, std::uint16_t *registers);
// The inverse, used by the simulated device: appends n bytes taken from the registers.
void unpack_chunk(const std::uint16_t *registers, int n, std::uint8_t *bytes);

} // namespace tonalit
