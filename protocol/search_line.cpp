#include "search_line.h"

#include "frame_table.h"
#include "link.h"

#include <algorithm>

namespace tonalit {

SearchLine::SearchLine(Link &link, Cancelled cancelled) : link_(link), cancelled_(std::move(cancelled)) {}

SearchAnswer SearchLine::read(int address, int reg, int count, std::chrono::milliseconds allowance) {
    SearchAnswer answer;
    if (link_.is_open() && link_.over_tcp()) {
        link_.set_slave(address);
        link_.set_response_timeout(allowance);
        answer.values.resize(static_cast<std::size_t>(std::max(count, 0)));
        answer.outcome =
            link_.read_registers(reg, count, answer.values.data()) ? ExchangeOutcome::answered : link_.last_outcome();
        if (answer.outcome != ExchangeOutcome::answered)
            answer.values.clear();
        return answer;
    }
    LineReader *line = link_.line_reader();
    if (line == nullptr) {
        answer.outcome = ExchangeOutcome::silent;
        return answer; // the link is closed: nothing goes on the line
    }
    // What came before the request is heard, not taken for its answer.
    HeardFrame own;
    line->collect_frames(-1, Clock::now(), cancelled_, own, answer.others);

    Exchange record;
    record.address = address;
    record.function = frame::fn_read;
    record.first_register = reg;
    record.values = {static_cast<std::uint16_t>(count)};
    link_.set_slave(address);
    record.sent = Clock::now();
    if (!link_.send_search_request(frame::read_request(address, reg, count))) {
        answer.outcome = ExchangeOutcome::silent;
        return answer; // the link is closed: nothing went on the line
    }
    answer.sent = record.sent;
    // A whole frame of the address that cannot answer this request (a late answer to an earlier one there)
    // is heard as another's, and the wait goes on.
    while (line->collect_frames(address, record.sent + allowance, cancelled_, own, answer.others)) {
        const bool shaped = own.bytes[1] == frame::fn_read && own.bytes[2] == 2 * count;
        if (!own.crc_ok && !shaped) {
            line->count_junk(own.bytes.size()); // starts with the address, but is no answer to this read
            own = HeardFrame{};
            continue;
        }
        if (!own.crc_ok) {
            answer.outcome = ExchangeOutcome::bad_crc;
        } else if ((own.bytes[1] & frame::exception_flag) != 0) {
            answer.outcome = ExchangeOutcome::exception;
            record.exception_code = own.bytes[2];
        } else if (own.bytes[1] != frame::fn_read || own.bytes[2] != 2 * count) {
            answer.others.push_back(std::move(own));
            own = HeardFrame{};
            continue;
        } else {
            answer.outcome = ExchangeOutcome::answered;
            for (int i = 0; i < count; ++i)
                answer.values.push_back(static_cast<std::uint16_t>(own.bytes[3 + 2 * i] << 8 | own.bytes[4 + 2 * i]));
            record.answer = answer.values;
        }
        break;
    }
    if (answer.outcome == ExchangeOutcome::silent && line->junk_since_request() > noise_max_bytes)
        answer.outcome = ExchangeOutcome::garbled;
    record.outcome = answer.outcome;
    record.ended = Clock::now();
    link_.record_exchange(record);
    return answer;
}

std::vector<HeardFrame> SearchLine::listen(std::chrono::milliseconds time) {
    std::vector<HeardFrame> heard;
    HeardFrame own;
    if (LineReader *line = link_.line_reader())
        line->collect_frames(-1, Clock::now() + time, cancelled_, own, heard);
    return heard;
}

void SearchLine::reopened() {
    if (LineReader *line = link_.line_reader())
        line->forget_partial_frame();
}

int SearchLine::port_speed() const { return link_.line_speed(); }

int SearchLine::junk_since_request() const {
    const LineReader *line = link_.line_reader();
    return line != nullptr ? line->junk_since_request() : 0;
}

} // namespace tonalit
