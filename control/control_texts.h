#pragma once
// The operator's texts of the status poll and the port list, in one place. (The open-failure lines and the
// exchange log's words are composed in their own units, open_failure and exchange_log.)

namespace tonalit::control_texts {

// The status labels: the prefix, then the value or "...".
inline constexpr const char *volume_prefix = "Громкость: ";
inline constexpr const char *temperature_prefix = "Температура: ";
inline constexpr const char *state_prefix = "Код состояния: ";
// A system port's tooltip: its description, then this and its maker.
inline constexpr const char *maker_prefix = "Производитель: ";

} // namespace tonalit::control_texts
