#pragma once
// The exception codes a Modbus device or gateway answers with, in the operator's words: the one table the
// exchange log, the panel's boxes and tonalit-cli all name them from.

#include <string>

namespace tonalit {

// "устройство занято" for 6; empty for a code the table does not have.
std::string exception_name(int code);
// "исключение 6 (устройство занято)"; "исключение 7" for a code without a name.
std::string exception_text(int code);
// The operator's sentence for a request the device refused: "Устройство отвергло запрос: исключение 6
// (устройство занято)."
std::string refusal_text(int code);

} // namespace tonalit
