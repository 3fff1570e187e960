#pragma once
// The once-a-second status poll: volume, temperature and state code as the bottom bar shows them.

#include "panel_state.h"

#include <optional>
#include <string>

namespace tonalit {

struct StatusTexts {
    std::string volume, temperature, state;
};

// The texts after a disconnect or a failed connect: each prefix followed by "...".
StatusTexts reset_status_texts();

// Without a link: nullopt, and nothing is sent. Otherwise three independent one-register reads,
// volume, temperature, state; each text is its prefix and the unsigned value, or "..." alone when
// its read failed.
std::optional<StatusTexts> poll_status(PanelState &state);

} // namespace tonalit
