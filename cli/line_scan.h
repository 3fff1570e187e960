#pragma once
// The device search of the settings page from the command line: which devices answer on the port, at which
// speed and address.

#include "cli_options.h"
#include "device_runner.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace tonalit::cli {

struct ScanReport {
    bool port_failed = false;
    std::string port_text;             // on port_failed: the port's failure with its reason
    bool stopped = false;              // the interrupt ended it early
    std::vector<DeviceReport> devices; // every row: devices (ok), conflicts and mismatches (not ok)
    int found = 0;                     // the devices among them
    std::string summary; // "Найдено устройств: 3", and the conflicts and mismatches when there are any
};

// progress, when not null, gets a line redrawn in place for each address asked (a terminal).
ScanReport scan_line(const Options &options, std::FILE *progress, const std::atomic<bool> &stop);

} // namespace tonalit::cli
