#pragma once
// The once-a-second status poll: volume, temperature and state code as the bottom bar shows them.

#include "panel_state.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tonalit {

struct StatusTexts {
    std::string volume, temperature, state;
};

// The three status registers as read; nullopt for a read that failed.
struct StatusValues {
    std::optional<std::uint16_t> volume, temperature, state;
};

// The texts after a disconnect or a failed connect: each prefix followed by "...".
StatusTexts reset_status_texts();

// Without a link: nullopt, and nothing is sent. Otherwise three independent one-register reads,
// volume, temperature, state; each text is its prefix and the unsigned value, or "..." alone when
// its read failed.
std::optional<StatusTexts> poll_status(PanelState &state);

// The poll's three independent reads, in its order, on an open link.
StatusValues read_status(Link &link);
// Each prefix followed by the value, or "..." alone for a value whose read failed.
StatusTexts status_texts(const StatusValues &values);

} // namespace tonalit
