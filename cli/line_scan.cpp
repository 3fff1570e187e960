#include "line_scan.h"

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

ScanReport scan_line(const Options &options, std::FILE *progress, const std::atomic<bool> &stop) {
    SearchRequest request;
    request.port = options.port;
    const int speed = parse_int(options.speed_text);
    if (options.speed_given)
        request.speeds = {speed};
    if (options.command.full_pass)
        request.full_pass_speed = speed;

    Link link;
    SearchResult result;
    {
        ScanProgress view(progress);
        result = search_devices(link, request, view, stop);
    }
    ScanReport report;
    report.stopped = result.stopped;
    if (result.open_failed) {
        report.port_failed = true;
        report.port_text = "Не могу открыть COM порт!";
        const std::string detail = open_failure_detail(options.port, result.open_errno);
        if (!detail.empty())
            report.port_text += "\n" + detail;
        return report;
    }
    for (const FoundDevice &device : result.devices) {
        DeviceReport found;
        found.address = device.address;
        found.command = options.command.name;
        found.ok = device.kind == FoundKind::device;
        found.details.add("kind", found_kind_name(device.kind)).add("speed", device.speed);
        if (device.kind != FoundKind::device) {
            found.text = std::to_string(device.speed) + " бит/с, " + found_note(device);
            if (device.kind == FoundKind::mismatch)
                found.details.add("register_address", device.named_address);
            report.devices.push_back(found);
            continue;
        }
        const StatusTexts texts = status_texts({device.volume, device.temperature, device.state});
        found.text = std::to_string(device.speed) + " бит/с, " + texts.volume + ", " + texts.temperature + ", " +
                     texts.state + ", Мастер сети: " + (device.master ? "да" : "нет");
        found.details.add("volume", widened(device.volume))
            .add("temperature", widened(device.temperature))
            .add("state", widened(device.state))
            .add("master", device.master);
        report.devices.push_back(found);
    }
    report.found = count_of(result, FoundKind::device);
    report.summary = search_summary(result);
    return report;
}

} // namespace tonalit::cli
