#pragma once
// What tonalit-cli keeps of the line: the statistics per address since each device's connect (--stats, and
// the hint after "Устройство не отвечает."), and the exchange log written to a file as it goes (--log).

#include "cli_options.h"
#include "json_object.h"
#include "line_verdict.h"
#include "link.h"
#include "log_file.h"

#include <chrono>
#include <string>

namespace tonalit::cli {

class LineRecord {
public:
    LineRecord(const Options &options, std::string program);

    // Opens --log's file; returns why it could not be, empty when it was or none was asked for.
    std::string open_log();
    // Every exchange of the link from now on is counted and, with --log, written.
    void observe(Link &link);
    LineStatistics &statistics() { return statistics_; }
    const LineContext &context() const { return context_; }
    // Why the log file stopped being written, once; empty otherwise.
    std::string take_log_error();

private:
    void record(const Exchange &exchange);

    const Options &options_;
    LogHeader header_;
    LineContext context_;
    LineStatistics statistics_;
    LogFile file_;
    bool file_error_told_ = false;
    std::chrono::steady_clock::time_point epoch_ = std::chrono::steady_clock::now();
    std::chrono::system_clock::time_point wall_epoch_ = std::chrono::system_clock::now();
};

// Two lines: the counts and round trips, then the verdict; each starts with two spaces.
std::string statistics_text(const AddressStatistics &statistics, const LineContext &context);
JsonObject statistics_json(const AddressStatistics &statistics, const LineContext &context);

} // namespace tonalit::cli
