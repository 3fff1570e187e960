// line_truth: runs every device operation on every line profile of the simulated device, several times each,
// and counts how often the panel said what was not so: an operation reported done that the device did not
// carry out (false successes), a value shown as read that is not the device's (wrong values), and how often
// the line's verdict named the profile's cause.
//

#include "bench_options.h"
#include "commands.h"
#include "line_verdict.h"
#include "panel_state.h"
#include "recording_views.h"
#include "registers.h"
#include "sim_device.h"
#include "slot_list.h"
#include "status_poll.h"
#include "temp_file.h"
#include "upload.h"
#include "word_order.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tonalit::bench {
namespace {

const char usage[] = R"(Usage: line_truth [options]
Runs status, list, upload (a small file), play, stop and delete on every line profile of the simulated
device, each the given number of times, and prints per profile and operation: false successes, wrong
values shown as right, and the runs whose verdict named the profile's cause (k of N).

  --runs N        runs of each operation on each profile (default 10)
  --profile NAME  only this profile (repeatable)
  --help          this text
)";

struct Config {
    int runs = 10;
    std::vector<std::string> profiles;
};

Config parse_options(int argc, char **argv) {
    Config config;
    BenchOptions options("line_truth", usage);
    options.number("--runs", config.runs, 1, 1000).value("--profile", [&config](const char *name) {
        config.profiles.emplace_back(name);
    });
    if (const auto done = options.parse(argc, argv))
        std::exit(*done);
    return config;
}

constexpr int test_slot = 2;
constexpr int upload_bytes = 600;

struct Profile {
    const char *name;
    std::function<void(sim::Options &)> make;
    // The verdicts that name the cause; for the busy device, a command's wait also makes "busy".
    std::set<LineCondition> right;
    bool commands_busy = false;
    // The request from which the profile's fault shows (from 1): an operation that sends fewer sees a line
    // without it, and a clean verdict is then the right one.
    std::uint64_t shows_from = 1;
};

std::vector<Profile> profiles() {
    using C = LineCondition;
    return {
        {"clean", [](sim::Options &) {}, {C::clean}},
        {"silent", [](sim::Options &o) { o.fault = sim::Fault::silent; }, {C::silent}},
        {"wrong address", [](sim::Options &o) { o.address = 51; }, {C::silent}},
        {"wrong speed", [](sim::Options &o) { o.listen_speed = 9600; }, {C::silent}},
        {"wrong speed, junk", [](sim::Options &o) { o.junk_speed = 115200; }, {C::garbled}},
        {"garbled byte count", [](sim::Options &o) { o.line.garble_count = true; }, {C::garbled}},
        {"exceptions", [](sim::Options &o) { o.fault = sim::Fault::exception; }, {C::refused}},
        {"bad CRC", [](sim::Options &o) { o.fault = sim::Fault::bad_crc; }, {C::garbled}},
        {"bad CRC every third",
         [](sim::Options &o) {
             int n = 0;
             o.line.pick = [n](const sim::Request &) mutable {
                 return ++n % 3 == 0 ? sim::FrameFault::garble_answer : sim::FrameFault::none;
             };
         },
         {C::noisy},
         false,
         3},
        {"150 ms late", [](sim::Options &o) { o.latency_ms = 150; }, {C::clean}},
        {"600 ms late", [](sim::Options &o) { o.fault = sim::Fault::late; }, {C::late}},
        {"answered then silent",
         [](sim::Options &o) {
             o.fault = sim::Fault::silent_after;
             o.fault_count = 2;
         },
         {C::stopped, C::unanswered},
         false,
         3},
        {"port gone",
         [](sim::Options &o) {
             o.fault = sim::Fault::vanish_after;
             o.fault_count = 2;
         },
         {C::port_gone},
         false,
         3},
        {"busy for ever", [](sim::Options &o) { o.fault = sim::Fault::never_idle; }, {C::clean}, true},
        {"busy 3 polls", [](sim::Options &o) { o.busy_polls = 3; }, {C::clean}},
        {"echo", [](sim::Options &o) { o.line.echo = true; }, {C::echo}},
        {"echo from the 2nd request",
         [](sim::Options &o) {
             o.line.echo = true;
             o.line.echo_from = 2;
         },
         {C::echo}},
        // The damaged copy is a collision on the line: that exchange failed, the others were answered.
        {"damaged first echo", [](sim::Options &o) { o.line.echo = o.line.echo_damaged_first = true; },
         {C::noisy, C::garbled, C::echo}},
        {"echo vanishing after 2",
         [](sim::Options &o) {
             o.line.echo = true;
             o.line.echo_for = 2;
         },
         // A lone copy after the echo vanished is taken for the echo (what RTU cannot tell apart): the writes
         // it answered read as unanswered, with the words that it may have been the device's answer.
         {C::echo, C::unanswered}},
        {"repeater", [](sim::Options &o) { o.line.repeat_previous = true; }, {C::out_of_step}},
        {"noise before and after",
         [](sim::Options &o) {
             o.line.noise_before = 1;
             o.line.noise_after = 1;
         },
         {C::stray_bytes}},
        {"two units at one address", [](sim::Options &o) { o.bus = {50, 50}; }, {C::garbled}},
    };
}

using Quiet = support::RecordingViews;

struct Outcome {
    bool success = false;     // the operation reported it was done, or the values read
    bool false_success = false;
    bool wrong_value = false; // a value shown as read that the device does not hold
    bool waited = false;      // a command's wait ran (for the busy device's verdict)
};

bool device_got(const sim::Device &device, int reg, std::uint16_t value) {
    const auto log = device.log();
    return std::any_of(log.begin(), log.end(), [&](const sim::Request &r) {
        return r.function == 0x06 && r.first_register == reg && r.values == std::vector<std::uint16_t>{value};
    });
}

std::uint32_t slot_size(const sim::Device &device, int slot) {
    const auto bytes = device.slot(slot);
    return bytes ? static_cast<std::uint32_t>(bytes->size()) : empty_slot_size;
}

using Operation = std::function<Outcome(PanelState &, sim::Device &)>;

std::vector<std::pair<const char *, Operation>> operations() {
    return {
        {"status",
         [](PanelState &state, sim::Device &device) {
             const StatusValues v = read_status(state.link);
             Outcome o;
             o.success = v.volume && v.temperature && v.state;
             o.wrong_value = (v.volume && *v.volume != device.reg(reg_volume)) ||
                             (v.temperature && *v.temperature != device.reg(reg_temp)) ||
                             (v.state && *v.state != device.reg(reg_state));
             return o;
         }},
        {"list",
         [](PanelState &state, sim::Device &device) {
             Quiet view;
             const RefreshResult r = refresh(state, view, {});
             Outcome o;
             o.waited = true;
             o.success = r.ran && r.outcome == WaitOutcome::idle &&
                         std::all_of(r.sizes.begin(), r.sizes.end(), [](const auto &s) { return s.has_value(); });
             for (int i = 0; i < slot_count; ++i)
                 if (r.sizes[static_cast<std::size_t>(i)] && *r.sizes[static_cast<std::size_t>(i)] != slot_size(device, i))
                     o.wrong_value = true;
             return o;
         }},
        {"upload",
         [](PanelState &state, sim::Device &device) {
             const auto bytes = random_bytes(upload_bytes, 27);
             const TempFile file(bytes);
             Quiet view;
             const UploadResult r = upload(state, file.path(), test_slot, view, view, {});
             Outcome o;
             o.waited = true;
             o.success = r.end == UploadEnd::finished && r.verification == Verification::matched;
             o.false_success = o.success && device.slot(test_slot) != bytes;
             return o;
         }},
        {"play",
         [](PanelState &state, sim::Device &device) {
             const std::uint64_t before = state.link.failed_requests(); // as tonalit-cli judges "ok"
             const CommandResult r = play(state, test_slot);
             Outcome o;
             o.success = r.sent() && state.link.failed_requests() == before;
             o.false_success = o.success && !device_got(device, reg_cmd, cmd_play);
             return o;
         }},
        {"stop",
         [](PanelState &state, sim::Device &device) {
             const std::uint64_t before = state.link.failed_requests();
             stop(state);
             Outcome o;
             o.success = state.link.failed_requests() == before;
             o.false_success = o.success && !device_got(device, reg_cmd, cmd_stop);
             return o;
         }},
        {"delete",
         [](PanelState &state, sim::Device &device) {
             const std::uint64_t before = state.link.failed_requests(); // as tonalit-cli judges "ok"
             const CommandResult r = delete_slot(state, test_slot);
             Outcome o;
             o.success = r.sent() && state.link.failed_requests() == before;
             o.false_success = o.success && device.slot(test_slot).has_value();
             return o;
         }},
    };
}

} // namespace
} // namespace tonalit::bench

int main(int argc, char **argv) {
    using namespace tonalit;
    using namespace tonalit::bench;
    const Config config = parse_options(argc, argv);
    std::printf("| profile | operation | false successes | wrong values shown as right | verdict words right |\n");
    std::printf("|---|---|---|---|---|\n");
    int faults = 0;
    for (const Profile &profile : profiles()) {
        if (!config.profiles.empty() &&
            std::find(config.profiles.begin(), config.profiles.end(), profile.name) == config.profiles.end())
            continue;
        for (const auto &[name, operation] : operations()) {
            int false_successes = 0, wrong_values = 0, verdicts_right = 0;
            std::string last_wrong;
            for (int run = 0; run < config.runs; ++run) {
                sim::Options options;
                profile.make(options);
                sim::Device device(options);
                device.set_slot(test_slot, random_bytes(300, static_cast<std::uint32_t>(run)));
                PanelState state;
                if (state.link.open(device.port(), 115200, 50) != OpenResult::opened) {
                    std::cerr << "line_truth: cannot open " << device.port() << "\n";
                    return 1;
                }
                LineStatistics line;
                state.link.set_exchange_observer([&](const Exchange &e) { line.record(e); });
                const Outcome o = operation(state, device);
                false_successes += o.false_success;
                wrong_values += o.wrong_value;
                const AddressStatistics *own = line.find(50);
                const LineVerdict verdict = own ? line_verdict(*own, {115200, false}) : LineVerdict{};
                const bool busy_expected = profile.commands_busy && o.waited;
                const bool before_fault = own && own->requests < profile.shows_from;
                const bool right = busy_expected  ? verdict.condition == LineCondition::busy
                                   : before_fault ? verdict.condition == LineCondition::clean
                                                  : profile.right.count(verdict.condition) > 0;
                verdicts_right += right;
                if (!right)
                    last_wrong = condition_name(verdict.condition);
            }
            faults += false_successes + wrong_values + (config.runs - verdicts_right);
            std::printf("| %s | %s | %d | %d | %d of %d%s |\n", profile.name, name, false_successes, wrong_values,
                        verdicts_right, config.runs, last_wrong.empty() ? "" : (" (said " + last_wrong + ")").c_str());
            std::fflush(stdout);
        }
    }
    return faults == 0 ? 0 : 1;
}
