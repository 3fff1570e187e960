#include "line_record.h"

#include "cli_texts.h"
#include "exchange_log.h"
#include "number_text.h"
#include "port_name.h"

namespace tonalit::cli {

namespace {

std::int64_t count(std::uint64_t n) { return static_cast<std::int64_t>(n); }

} // namespace

LineRecord::LineRecord(const Options &options, std::string program) : options_(options) {
    header_.program = std::move(program);
    header_.port = options.port;
    header_.speed_text = names_network_line(options.port) ? std::string() : options.speed_text;
    context_.gateway = names_network_line(options.port);
    context_.search = texts::search_command(options.port);
    try {
        context_.speed = context_.gateway ? 0 : parse_int(options.speed_text);
    } catch (const ConversionError &) {
        context_.speed = 0;
    }
}

std::string LineRecord::open_log() {
    if (options_.log_file.empty())
        return {};
    return file_.start_at(options_.log_file, header_);
}

void LineRecord::observe(Link &link) {
    link.set_exchange_observer([this](const Exchange &exchange) { record(exchange); });
}

void LineRecord::record(const Exchange &exchange) {
    statistics_.record(exchange);
    if (file_.active())
        file_.write_line(file_line(log_line(exchange, epoch_, wall_epoch_)));
}

std::string LineRecord::take_log_error() {
    if (file_error_told_ || file_.active() || file_.error().empty())
        return {};
    file_error_told_ = true;
    return file_.error();
}

std::string statistics_text(const AddressStatistics &s, const LineContext &context) {
    std::string text = texts::stats_counts(s.address, s.requests, s.answered, s.timed_out, s.bad_crc, s.bad_answer,
                                           s.exception_count());
    if (s.echo_only > 0)
        text += texts::stats_echo_only(s.echo_only);
    if (s.port_gone > 0)
        text += texts::stats_port_gone(s.port_gone);
    if (s.late > 0)
        text += texts::stats_late(s.late, s.late_by_max.count());
    if (const std::string codes = exceptions_by_code_text(s); !codes.empty())
        text += " (" + codes + ")";
    text += texts::stats_rest(s.repeats, s.out_of_step, s.noise_bytes, s.echo_bytes, round_trip_text(s.round_trips));
    if (s.round_trips.count() > 0)
        text += texts::stats_round_trip_order;
    return text + "\n  " + line_verdict(s, context).text;
}

JsonObject statistics_json(const AddressStatistics &s, const LineContext &context) {
    JsonObject exceptions;
    for (int c = 1; c < exception_code_slots; ++c)
        if (s.exceptions[static_cast<std::size_t>(c)] > 0)
            exceptions.add(std::to_string(c), count(s.exceptions[static_cast<std::size_t>(c)]));
    if (s.exceptions[0] > 0)
        exceptions.add("other", count(s.exceptions[0]));
    JsonObject round_trip;
    if (s.round_trips.count() > 0)
        round_trip.add("min", s.round_trips.min_us())
            .add("median", s.round_trips.median_us())
            .add("max", s.round_trips.max_us());
    const LineVerdict verdict = line_verdict(s, context);
    JsonObject object;
    object.add("address", s.address)
        .add("requests", count(s.requests))
        .add("answered", count(s.answered))
        .add("timed_out", count(s.timed_out))
        .add("silent", count(s.silent))
        .add("echo_only", count(s.echo_only))
        .add("port_gone", count(s.port_gone))
        .add("late", count(s.late))
        .add("late_by_max_ms", static_cast<std::int64_t>(s.late_by_max.count()))
        .add("bad_crc", count(s.bad_crc))
        .add("bad_answer", count(s.bad_answer))
        .add("exceptions", exceptions)
        .add("repeats", count(s.repeats))
        .add("answered_on_repeat", count(s.answered_on_repeat))
        .add("out_of_step", count(s.out_of_step))
        .add("noise_bytes", count(s.noise_bytes))
        .add("echo_bytes", count(s.echo_bytes))
        .add("echo_doubts", count(s.echo_doubts));
    if (s.round_trips.count() > 0)
        object.add("round_trip_us", round_trip);
    else
        object.add_null("round_trip_us");
    return object.add("condition", condition_name(verdict.condition)).add("verdict", verdict.text);
}

} // namespace tonalit::cli
