#include "frame_table.h"

#include <algorithm>

namespace tonalit::frame {

namespace {

constexpr int address_min = 1, address_max = 247;

void put_word(Bytes &bytes, int value) {
    bytes.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

int word_at(const std::uint8_t *bytes) { return bytes[0] << 8 | bytes[1]; }

Bytes header(int address, std::uint8_t function, int first) {
    Bytes bytes{static_cast<std::uint8_t>(address), function};
    put_word(bytes, first);
    return bytes;
}

} // namespace

Bytes read_request(int address, int first, int count) {
    Bytes bytes = header(address, fn_read, first);
    put_word(bytes, count);
    append_rtu_crc(bytes);
    return bytes;
}

Bytes write_single_request(int address, int reg, std::uint16_t value) {
    Bytes bytes = header(address, fn_write_single, reg);
    put_word(bytes, value);
    append_rtu_crc(bytes);
    return bytes;
}

Bytes write_multiple_request(int address, int first, const std::uint16_t *values, int count) {
    Bytes bytes = header(address, fn_write_multiple, first);
    put_word(bytes, count);
    bytes.push_back(static_cast<std::uint8_t>(2 * count));
    for (int i = 0; i < count; ++i)
        put_word(bytes, values[i]);
    append_rtu_crc(bytes);
    return bytes;
}

std::optional<std::size_t> answer_length(const std::uint8_t *bytes, std::size_t size) {
    constexpr std::size_t header = 2;
    if (size < header)
        return 0;
    const std::uint8_t function = bytes[1];
    const bool counted = function <= 0x04 || function == 0x11 || function == 0x17;
    if (counted) {
        if (size < header + 1)
            return 0;
        const std::size_t length = header + 1 + bytes[2] + crc_length;
        if (length > max_length)
            return std::nullopt;
        return length;
    }
    const bool echoes_quantity =
        function == 0x05 || function == fn_write_single || function == 0x0F || function == fn_write_multiple;
    const std::size_t meta = echoes_quantity ? 4 : function == 0x16 ? 6 : 1;
    return header + meta + crc_length;
}

bool may_begin_answer(const std::uint8_t *bytes, std::size_t size) {
    if (size >= 1 && (bytes[0] < address_min || bytes[0] > address_max))
        return false;
    if (size < 2)
        return true;
    const std::uint8_t function = bytes[1];
    return (function & exception_flag) != 0 || function == fn_read || function == fn_write_single ||
           function == fn_write_multiple;
}

std::optional<std::size_t> request_length(const std::uint8_t *bytes, std::size_t size) {
    if (size < 2)
        return 0;
    switch (bytes[1]) {
    case fn_read:
        return read_request_length;
    case fn_write_single:
        return write_single_request_length;
    case fn_write_multiple:
        return size < 7 ? 0 : 9 + static_cast<std::size_t>(bytes[6]);
    default:
        return std::nullopt;
    }
}

Answer decode_answer(const Bytes &request, const std::uint8_t *frame, std::size_t length) {
    Answer answer;
    if (length < exception_length || request.size() < read_request_length)
        return answer;
    // A frame of another address answers nothing here, whatever its CRC.
    if (frame[0] != request[0])
        return answer;
    if (rtu_crc(frame, length - crc_length) != (frame[length - 2] | frame[length - 1] << 8)) {
        answer.kind = Answer::Kind::bad_crc;
        return answer;
    }
    const std::uint8_t function = request[1];
    if (frame[1] == (function | exception_flag)) {
        const int code = frame[2];
        if (length == exception_length && code >= 1 && code <= exception_code_max) {
            answer.kind = Answer::Kind::exception;
            answer.exception_code = code;
        }
        return answer;
    }
    if (frame[1] != function)
        return answer;
    switch (function) {
    case fn_read: {
        const int count = word_at(request.data() + 4);
        if (length != read_answer_length(count) || frame[2] != 2 * count)
            return answer;
        for (int i = 0; i < count; ++i)
            answer.words.push_back(static_cast<std::uint16_t>(word_at(frame + 3 + 2 * i)));
        break;
    }
    case fn_write_multiple:
        // The first register and the count come back.
        if (length != write_answer_length || !std::equal(frame + 2, frame + 6, request.begin() + 2))
            return answer;
        break;
    default:
        if (length != write_answer_length || !std::equal(frame, frame + 6, request.begin()))
            return answer;
        break;
    }
    answer.kind = Answer::Kind::values;
    return answer;
}

Bytes exception_answer(std::uint8_t address, std::uint8_t function, std::uint8_t code) {
    Bytes bytes{address, static_cast<std::uint8_t>(function | exception_flag), code};
    append_rtu_crc(bytes);
    return bytes;
}

} // namespace tonalit::frame
