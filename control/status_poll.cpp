#include "status_poll.h"

#include "control_texts.h"
#include "handshake.h"
#include "registers.h"

#include <cstdint>

namespace tonalit {

namespace {

using control_texts::state_prefix;
using control_texts::temperature_prefix;
using control_texts::volume_prefix;

std::optional<std::uint16_t> read_value(Link &link, int reg) {
    std::uint16_t value = 0;
    if (!link.read_register(reg, value))
        return std::nullopt;
    return value;
}

std::string value_text(const std::optional<std::uint16_t> &value, const char *prefix) {
    return value ? prefix + std::to_string(*value) : std::string(control_texts::unread_value_text);
}

} // namespace

StatusTexts reset_status_texts() {
    return {std::string(volume_prefix) + control_texts::unread_value_text,
            std::string(temperature_prefix) + control_texts::unread_value_text,
            std::string(state_prefix) + control_texts::unread_value_text};
}

std::optional<StatusTexts> poll_status(PanelState &state) {
    if (!state.link.is_open())
        return std::nullopt;
    return status_texts(read_status(state.link));
}

StatusValues read_status(Link &link) {
    StatusValues values;
    values.volume = read_value(link, reg_volume);
    values.temperature = read_value(link, reg_temp);
    values.state = read_value(link, reg_state);
    return values;
}

StatusTexts status_texts(const StatusValues &values) {
    return {value_text(values.volume, volume_prefix), value_text(values.temperature, temperature_prefix),
            value_text(values.state, state_prefix)};
}

} // namespace tonalit
