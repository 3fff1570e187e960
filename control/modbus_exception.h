#pragma once
// The exception codes a Modbus device or gateway answers with, in the operator's words: the one table the
// exchange log, the panel's boxes and tonalit-cli all name them from; and a wait's outcome in those words.

#include "handshake.h"

#include <string>

namespace tonalit {

// "устройство занято" for 6; empty for a code the table does not have.
std::string exception_name(int code);
// "исключение 6 (устройство занято)"; "исключение 7" for a code without a name.
std::string exception_text(int code);
// The operator's sentence for a request the device refused: "Устройство отвергло запрос: исключение 6
// (устройство занято)."
std::string refusal_text(int code);

// The operator's text for a wait's outcome; empty where nothing is to be said.
std::string describe(WaitOutcome outcome);
// The same, and when the link's last request was refused with an exception, a second line that names it: a
// device that refuses is heard, and what it says is what the operator needs to know.
std::string describe(WaitOutcome outcome, const Link &link);

} // namespace tonalit
