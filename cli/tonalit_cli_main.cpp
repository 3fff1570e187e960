// tonalit-cli: the panel's operations from a terminal or a script, on one device or a list of them.

#include "cli_options.h"
#include "cli_texts.h"
#include "console.h"
#include "device_runner.h"
#include "export_command.h"
#include "line_scan.h"
#include "program_arguments.h"
#include "progress_bar.h"
#include "upload.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#ifndef TONALIT_VERSION
#define TONALIT_VERSION "unknown"
#endif

namespace {

using namespace tonalit::cli;

constexpr int exit_done = 0;
constexpr int exit_not_done = 1;
constexpr int exit_usage = 2;
constexpr int exit_not_opened = 3;

// Lock-free, so the signal handler may set it; the device search reads it from its loop.
std::atomic<bool> interrupted{false};

// The first write to standard output that failed (its errno), 0 while every result has reached it.
int output_error = 0;

// Writes to standard output at once. A failed write is kept: results that did not reach their reader make the
// run a failure, and no further device is started for a reader that is gone.
void put_out(const std::string &text) {
    errno = 0;
    if ((std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) == EOF) && output_error == 0)
        output_error = errno != 0 ? errno : EIO;
}

// Says on standard error that the results did not reach their reader; the exit status for the run.
int output_status(int status) {
    if (output_error == 0)
        return status;
    std::fprintf(stderr, "tonalit-cli: %s\n", texts::output_lost(output_error).c_str());
    return exit_not_done;
}

// A device of the list that an interrupt kept from its turn: nothing was sent to it.
DeviceReport not_started_report(int address, const std::string &command) {
    DeviceReport report;
    report.address = address;
    report.command = command;
    report.message = texts::not_started;
    return report;
}

// The result line, then with --stats the line's statistics (in the JSON object, with --json).
void print_report(const Options &options, const DeviceReport &report) {
    put_out((options.json ? report.json() : report.line()) + "\n");
    if (options.stats && !options.json && !report.statistics.empty())
        put_out(report.statistics + "\n");
}

// The log file that stopped being written is told once; the command goes on.
void tell_log_error(LineRecord &record) {
    const std::string error = record.take_log_error();
    if (!error.empty())
        std::fprintf(stderr, "%s\n", error.c_str());
}

// The search prints the rows it found (devices, conflicts, mismatches), one line each, and how many.
int run_scan(const Options &options, LineRecord &record) {
    const ScanReport report = scan_line(options, is_terminal(stderr) ? stderr : nullptr, interrupted, record);
    tell_log_error(record);
    if (report.port_failed) {
        std::fprintf(stderr, "%s\n", report.port_text.c_str());
        return report.port_refused ? exit_usage : exit_not_opened;
    }
    for (const DeviceReport &device : report.devices)
        print_report(options, device);
    if (options.json)
        std::fprintf(stderr, "%s\n", report.summary.c_str());
    else
        put_out(report.summary + "\n");
    if (report.stopped)
        std::fprintf(stderr, "%s\n", texts::search_interrupted);
    return output_status(report.found == 0 || report.stopped ? exit_not_done : exit_done);
}

} // namespace

int main(int argc, char **argv) {
    prepare_console();
    Options options;
    try {
        options = parse_options(tonalit::utf8_arguments(argc, argv));
    } catch (const UsageError &error) {
        std::fprintf(stderr, "tonalit-cli: %s\n\n%s", error.what(), usage_text().c_str());
        return exit_usage;
    }
    if (options.help) {
        put_out(usage_text());
        return output_status(exit_done);
    }
    if (options.version) {
        put_out(std::string("tonalit-cli ") + TONALIT_VERSION + "\n");
        return output_status(exit_done);
    }
    // The file is the same for every device: one that cannot be sent is refused before anything goes out.
    if (options.command.kind == CommandKind::upload) {
        const std::string refusal = tonalit::upload_file_refusal(options.command.file);
        if (!refusal.empty()) {
            std::fprintf(stderr, "%s: %s\n", options.command.file.c_str(), refusal.c_str());
            return exit_not_opened;
        }
    }

    if (options.command.kind == CommandKind::export_metrics) {
        const ExportEnd end = run_export(options);
        return end == ExportEnd::stopped ? exit_done : end == ExportEnd::usage ? exit_usage : exit_not_opened;
    }

    LineRecord record(options, std::string("tonalit-cli ") + TONALIT_VERSION);
    if (const std::string refusal = record.open_log(); !refusal.empty()) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return exit_not_opened;
    }

    // The first Ctrl+C (or SIGTERM) cancels as the upload dialog's "Отмена" does and skips the devices still to
    // come; a second one ends the program at once.
    take_interrupts(interrupted);
    if (options.command.kind == CommandKind::scan)
        return run_scan(options, record);
    std::unique_ptr<ProgressBar> progress;
    if (options.command.kind == CommandKind::upload && is_terminal(stderr))
        progress = std::make_unique<ProgressBar>(stderr);
    DeviceRunner runner(options, progress.get(), [] { return interrupted.load(); }, record);

    std::vector<int> not_done;
    std::size_t done = 0;
    for (const int address : options.addresses) {
        if (interrupted || output_error != 0)
            break;
        if (progress)
            progress->start(address);
        const DeviceReport report = runner.run(address);
        if (progress)
            progress->clear();
        if (!report.notice.empty())
            std::fprintf(stderr, "%s\n", report.notice.c_str());
        if (report.port_failed) {
            std::fprintf(stderr, "%s\n", report.text.c_str());
            return report.port_refused ? exit_usage : exit_not_opened;
        }
        tell_log_error(record);
        print_report(options, report);
        ++done;
        if (!report.ok)
            not_done.push_back(address);
    }

    // The devices an interrupt kept from their turn are named with the others not done, and a script reading
    // JSON gets an object for each, so that a re-run with the named addresses reaches all of them.
    const std::size_t skipped = options.addresses.size() - done;
    const std::size_t failed = not_done.size();
    for (std::size_t i = done; i < options.addresses.size(); ++i) {
        not_done.push_back(options.addresses[i]);
        if (options.json)
            put_out(not_started_report(options.addresses[i], options.command.name).json() + "\n");
    }
    if (options.addresses.size() > 1) {
        std::string summary = texts::summary(options.addresses.size(), done - failed, not_done.size());
        if (!not_done.empty()) {
            summary += " (";
            for (std::size_t i = 0; i < not_done.size(); ++i)
                summary += (i == 0 ? "" : ", ") + std::to_string(not_done[i]);
            summary += ")";
        }
        // Standard output keeps one JSON object per device for the scripts that read it.
        if (options.json)
            std::fprintf(stderr, "%s\n", summary.c_str());
        else
            put_out(summary + "\n");
    }
    if (skipped > 0)
        std::fprintf(stderr, "%s\n", texts::skipped(skipped, options.addresses.size()).c_str());
    return output_status(not_done.empty() ? exit_done : exit_not_done);
}
