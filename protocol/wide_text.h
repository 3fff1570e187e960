#pragma once
// UTF-8, the text of the whole program, to and from the UTF-16 of Windows' wide calls.

#include <optional>
#include <string>

namespace tonalit {

// nullopt when the text is not valid UTF-8.
std::optional<std::wstring> wide_from_utf8(const std::string &text);
// Characters that are no valid UTF-16 (a lone surrogate) become U+FFFD.
std::string utf8_from_wide(const std::wstring &text);

} // namespace tonalit
