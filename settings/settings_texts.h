#pragma once
// The operator's texts of the network settings, in one place.

namespace tonalit::settings_texts {

inline constexpr const char *no_speed_item = "Не выбрана скорость UART.";

} // namespace tonalit::settings_texts
