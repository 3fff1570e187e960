#include "word_order.h"

namespace tonalit {

SizeHalves size_halves(std::uint32_t size) {
    return {static_cast<std::uint16_t>(size >> 16), static_cast<std::uint16_t>(size & 0xFFFFu)};
}

std::uint32_t report_size(std::uint16_t word0, std::uint16_t word1) {
    return static_cast<std::uint32_t>(word0) + 65536u * static_cast<std::uint32_t>(word1);
}

bool report_empty(std::uint16_t word0, std::uint16_t word1) { return report_size(word0, word1) == empty_slot_size; }

int pack_chunk(const std::uint8_t *bytes, int n, std::uint16_t *registers) {
    const int count = (n + 1) / 2;
    for (int k = 0; k < count; ++k) {
        const std::uint16_t low = bytes[2 * k];
        const std::uint16_t high = 2 * k + 1 < n ? bytes[2 * k + 1] : 0;
        registers[k] = static_cast<std::uint16_t>(low | (high << 8));
    }
    return count;
}

void unpack_chunk(const std::uint16_t *registers, int n, std::uint8_t *bytes) {
    for (int i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i % 2 == 0 ? registers[i / 2] & 0xFF : registers[i / 2] >> 8);
}

} // namespace tonalit
