#include "status_poll.h"

#include "handshake.h"
#include "registers.h"

#include <cstdint>

namespace tonalit {

namespace {

constexpr const char *volume_prefix = "Громкость: ";
constexpr const char *temperature_prefix = "Температура: ";
constexpr const char *state_prefix = "Код состояния: ";

std::string read_text(Link &link, int reg, const char *prefix) {
    std::uint16_t value = 0;
    if (!link.read_register(reg, value))
        return unread_value_text;
    return prefix + std::to_string(value);
}

} // namespace

StatusTexts reset_status_texts() {
    return {std::string(volume_prefix) + unread_value_text, std::string(temperature_prefix) + unread_value_text,
            std::string(state_prefix) + unread_value_text};
}

std::optional<StatusTexts> poll_status(PanelState &state) {
    if (!state.link.is_open())
        return std::nullopt;
    StatusTexts texts;
    texts.volume = read_text(state.link, reg_volume, volume_prefix);
    texts.temperature = read_text(state.link, reg_temp, temperature_prefix);
    texts.state = read_text(state.link, reg_state, state_prefix);
    return texts;
}

} // namespace tonalit
