#include "line_scan.h"

#include "cli_texts.h"
#include "device_search.h"
#include "link.h"
#include "number_text.h"
#include "open_failure.h"
#include "status_poll.h"

namespace tonalit::cli {

namespace {

class ScanProgress : public SearchView {
public:
    explicit ScanProgress(std::FILE *out) : out_(out) {}
    ~ScanProgress() override {
        if (out_ != nullptr && shown_) {
            std::fputs("\r\033[K", out_);
            std::fflush(out_);
        }
    }
    ScanProgress(const ScanProgress &) = delete;
    ScanProgress &operator=(const ScanProgress &) = delete;

    void progress(const SearchProgress &p) override {
        if (out_ == nullptr)
            return;
        std::fprintf(out_, "\r\033[K%s", search_progress_text(p).c_str());
        std::fflush(out_);
        shown_ = true;
    }
    void found(const FoundDevice &) override {}

private:
    std::FILE *out_;
    bool shown_ = false;
};

std::optional<std::int64_t> widened(const std::optional<std::uint16_t> &value) {
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

} // namespace

ScanReport scan_line(const Options &options, std::FILE *progress, const std::atomic<bool> &stop, LineRecord &record) {
    SearchRequest request;
    request.port = options.port;
    const int speed = parse_int(options.speed_text);
    if (options.speed_given)
        request.speeds = {speed};
    if (options.command.full_pass)
        request.full_pass_speed = speed;

    Link link;
    record.observe(link);
    SearchResult result;
    {
        ScanProgress view(progress);
        result = search_devices(link, request, view, stop);
    }
    ScanReport report;
    report.stopped = result.stopped;
    if (result.open_failed) {
        const OpenFailure failure = open_failure(options.port, result.open_errno);
        report.port_failed = true;
        report.port_refused = failure.name_refused;
        report.port_text = failure.text();
        return report;
    }
    for (const FoundDevice &device : result.devices) {
        DeviceReport found;
        found.address = device.address;
        found.command = options.command.name;
        found.ok = device.kind == FoundKind::device;
        found.details.add("kind", found_kind_name(device.kind)).add("speed", device.speed);
        if (device.kind != FoundKind::device) {
            found.text = texts::speed_part(device.speed) + found_note(device);
            if (device.kind == FoundKind::mismatch)
                found.details.add("register_address", device.named_address);
            if (device.kind == FoundKind::garbled && device.garbled_addresses > 0)
                found.details.add("garbled_addresses", device.garbled_addresses);
            report.devices.push_back(found);
            continue;
        }
        const StatusTexts status = status_texts({device.volume, device.temperature, device.state});
        found.text = texts::speed_part(device.speed) + status.volume + ", " + status.temperature + ", " + status.state +
                     texts::master_part(device.master);
        found.details.add("volume", widened(device.volume))
            .add("temperature", widened(device.temperature))
            .add("state", widened(device.state))
            .add("master", device.master);
        const AddressStatistics *statistics = record.statistics().find(device.address);
        if (options.stats && statistics) {
            found.statistics = statistics_text(*statistics, record.context());
            found.details.add("stats", std::vector<JsonObject>{statistics_json(*statistics, record.context())});
        }
        report.devices.push_back(found);
    }
    report.found = count_of(result, FoundKind::device);
    report.summary = search_summary(result);
    return report;
}

} // namespace tonalit::cli
