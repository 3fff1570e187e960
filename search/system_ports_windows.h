#pragma once
// The serial ports Windows reports: the devices of its Ports class that are present, with the description
// and the maker their drivers give, as the port list offers them after "COM1".."COM9".

#include "port_offer.h"

#include <vector>

namespace tonalit {

// In the order of their names (COM3 before COM12); printer ports (LPTn) are left out. Empty when the
// system lists none or the list cannot be had.
std::vector<SystemPort> system_ports_windows();

} // namespace tonalit
