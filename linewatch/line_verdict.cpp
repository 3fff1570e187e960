#include "line_verdict.h"

#include "control_texts.h"
#include "handshake.h"
#include "local_time.h"
#include "modbus_exception.h"
#include "registers.h"

#include <ctime>

namespace tonalit {

namespace texts = control_texts;

namespace {

constexpr int gateway_no_answer_code = 11;
// A run of failures that the losses before it would make less often than this is no loss but a stop.
constexpr double stop_chance = 1e-6;
constexpr std::uint64_t longest_stop_run = 60;

std::string number(std::uint64_t n) { return std::to_string(n); }

std::string address_words(const AddressStatistics &s) { return texts::address_words(s.address); }

std::string line_words(const LineContext &c) {
    if (c.gateway)
        return texts::behind_gateway;
    return c.speed > 0 ? texts::at_speed(c.speed) : "";
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
    const std::uint64_t tenths = whole ? (part * 1000 + whole / 2) / whole : 0;
    return number(tenths / 10) + (tenths % 10 ? "," + number(tenths % 10) : "") + " %";
}

// "14:03:05", with the date when it was not today.
std::string wall_time_text(std::chrono::system_clock::time_point at) {
    const std::tm local = local_time(at);
    const std::tm today = local_time(std::chrono::system_clock::now());
    char text[32];
    const bool same_day = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
    std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%d.%m.%Y %H:%M:%S", &local);
    return text;
}

long long milliseconds(std::chrono::milliseconds d) { return static_cast<long long>(d.count()); }

LineVerdict late_verdict(const AddressStatistics &s) {
    return {LineCondition::late, texts::late_answers(address_words(s), milliseconds(s.late_by_last),
                                                     milliseconds(s.late_by_max),
                                                     texts::of_requests(s.late, s.requests))};
}

// No good answer at all, or none for a run that is no loss: what the failures since the last one were.
LineVerdict no_answer_verdict(const AddressStatistics &s, const LineContext &c) {
    const AddressStatistics::Run &run = s.since_answer;
    const std::uint64_t others = run.timed_out + run.garbled + run.late;
    if (run.exceptions > 0 && run.exceptions >= others) {
        // A gateway answers 11 for the device behind it that said nothing: that device is silent.
        if (s.commonest_exception() == gateway_no_answer_code)
            return {LineCondition::silent,
                    texts::silent_behind_gateway(address_words(s), exception_text(gateway_no_answer_code), c.search)};
        return {LineCondition::refused, texts::refusing(s.address, exception_text(s.commonest_exception()))};
    }
    if (run.late > 0 && run.late >= run.timed_out + run.garbled)
        return late_verdict(s);
    // Whole frames refused as another request's make most of the run: the answers are there, out of step.
    if (run.out_of_step > 0 && 2 * run.out_of_step >= run.failed())
        return {LineCondition::out_of_step, texts::out_of_step(address_words(s))};
    const bool answered_before = s.answered > 0;
    if (run.garbled > 0 || (run.noise_bytes > 0 && run.echo_only < run.timed_out))
        return {LineCondition::garbled,
                texts::garbled_bytes(address_words(s)) +
                    (answered_before ? texts::garbled_since(wall_time_text(s.last_answer_wall)) : std::string())};
    if (answered_before)
        return {LineCondition::stopped,
                texts::stopped_answering(s.address, wall_time_text(s.last_answer_wall), run.failed(), c.search)};
    if (run.echo_only > 0 && 2 * run.echo_only >= run.timed_out)
        return {LineCondition::echo_only, texts::echo_only(s.address, line_words(c), c.search)};
    return {LineCondition::silent, texts::silent_device(address_words(s), line_words(c), c.search)};
}

} // namespace

std::uint64_t stopped_run(const AddressStatistics &s) {
    const double loss = s.requests_while_answering ? static_cast<double>(s.lost_while_answering) /
                                                         static_cast<double>(s.requests_while_answering)
                                                   : 0.0;
    std::uint64_t run = stopped_answering_run;
    double chance = 1.0;
    for (std::uint64_t i = 0; i < run; ++i)
        chance *= loss;
    while (chance > stop_chance && run < longest_stop_run) {
        chance *= loss;
        ++run;
    }
    return run;
}

std::chrono::milliseconds busy_bound(std::uint16_t command) {
    const HandshakeBounds bounds;
    switch (command) {
    case cmd_erase:
        return bounds.erase.stuck;
    case cmd_commit:
        return bounds.commit.stuck;
    case cmd_slot_info:
        return bounds.slot_report.stuck;
    default:
        return bounds.chunk.stuck;
    }
}

bool no_good_answer(LineCondition condition) {
    switch (condition) {
    case LineCondition::silent:
    case LineCondition::stopped:
    case LineCondition::garbled:
    case LineCondition::echo_only:
    case LineCondition::late:
    case LineCondition::out_of_step:
    case LineCondition::unanswered:
    case LineCondition::refused:
    case LineCondition::port_gone:
        return true;
    default:
        return false;
    }
}

const char *condition_name(LineCondition condition) {
    switch (condition) {
    case LineCondition::no_exchange:
        return "no_exchange";
    case LineCondition::silent:
        return "silent";
    case LineCondition::stopped:
        return "stopped";
    case LineCondition::garbled:
        return "garbled";
    case LineCondition::echo_only:
        return "echo_only";
    case LineCondition::late:
        return "late";
    case LineCondition::out_of_step:
        return "out_of_step";
    case LineCondition::unanswered:
        return "unanswered";
    case LineCondition::refused:
        return "refused";
    case LineCondition::port_gone:
        return "port_gone";
    case LineCondition::busy:
        return "busy";
    case LineCondition::noisy:
        return "noisy";
    case LineCondition::refused_some:
        return "refused_some";
    case LineCondition::stray_bytes:
        return "stray_bytes";
    case LineCondition::echo:
        return "echo";
    case LineCondition::clean:
        return "clean";
    }
    return "";
}

namespace {

LineVerdict history_verdict(const AddressStatistics &s, const LineContext &c) {
    if (s.requests == 0)
        return {LineCondition::no_exchange, texts::no_exchange(address_words(s))};

    const AddressStatistics::Run &run = s.since_answer;
    if (run.port_gone > 0)
        return {LineCondition::port_gone, texts::port_gone};
    if ((s.answered == 0 && run.failed() > 0) || run.failed() >= stopped_run(s))
        return no_answer_verdict(s, c);
    // Every request answered until the last answer, then a few without one: all that is known is when the
    // answers ended and how many went unanswered since, not yet a lossy line nor a stopped device.
    if (s.answered > 0 && run.failed() > 0 && run.timed_out == run.failed() && s.lost() == run.timed_out &&
        run.port_gone == 0)
        return {LineCondition::unanswered,
                texts::unanswered_since(s.address, wall_time_text(s.last_answer_wall), run.timed_out) +
                    (run.echo_only > 0 ? texts::echo_only_since : "")};

    // The wait that gives up on a busy device ends a little after its first poll's answer: nine tenths of the
    // bound are enough.
    if (s.busy.polls > 0 && 10 * s.busy.lasting() >= 9 * busy_bound(s.busy.command))
        return {LineCondition::busy,
                texts::busy_for_ever(s.address,
                                     std::chrono::duration_cast<std::chrono::seconds>(s.busy.lasting()).count(),
                                     s.busy.command)};

    const std::string echo = s.echo_bytes > 0 ? texts::echo_also : "";
    // Late answers are their own cause: the device is heard, too slowly, not lost on the line.
    if (s.late > 0 && 2 * s.late >= s.lost())
        return {LineCondition::late, late_verdict(s).text + echo};
    // Whole answers refused as another request's on most requests are no noise: a repeater, or answers that
    // come too late. Now and then, among good answers, they are the line's losses.
    if (s.out_of_step > 0 && 2 * s.out_of_step + 1 >= s.requests)
        return {LineCondition::out_of_step, texts::out_of_step(address_words(s)) + echo};
    if (s.lost() > 0 || s.repeats > 0)
        return {LineCondition::noisy,
                texts::noisy(s.lost(), s.requests, percent(s.lost(), s.requests), s.repeats) + echo};
    const std::string answered = texts::answered_every(s.requests);
    if (const std::uint64_t refused = s.exception_count(); refused > 0)
        return {LineCondition::refused_some,
                texts::refused_some(refused, s.requests, exception_text(s.commonest_exception())) + echo};
    if (s.noise_bytes > 0)
        return {LineCondition::stray_bytes, texts::stray_bytes(answered, s.noise_bytes) + echo};
    if (s.echo_bytes > 0)
        return {LineCondition::echo, texts::echo_dropped(answered)};
    return {LineCondition::clean, texts::clean(answered)};
}

} // namespace

LineVerdict line_verdict(const AddressStatistics &s, const LineContext &c) {
    LineVerdict verdict = history_verdict(s, c);
    // Whatever the line did, a write that may have been confirmed by its own echo is said.
    if (s.echo_doubts > 0)
        verdict.text += texts::echo_doubts(s.echo_doubts);
    return verdict;
}

void SilenceWatch::look(const AddressStatistics *polled) {
    silent_ = polled != nullptr && polled->since_answer.failed() >= failures_for_hint;
}

} // namespace tonalit
