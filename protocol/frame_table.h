#pragma once
// The RTU frames the panel and the simulated device exchange: function codes, the length of each request and
// answer, exception frames and the CRC. One table, read by the line's reader, the device search and the
// simulated device alike.
//
//   frame                         bytes                                             length
//   ----------------------------  ------------------------------------------------  ---------------------
//   read request (0x03)           address, 0x03, first register, count, CRC          8
//   read answer                   address, 0x03, byte count (2 × count), words, CRC  5 + byte count
//   write-one request (0x06)      address, 0x06, register, value, CRC                8
//   write-one answer              byte for byte its request                          8
//   write-many request (0x10)     address, 0x10, first, count, byte count, words, CRC 9 + byte count
//   write-many answer             address, 0x10, first, count, CRC                   8
//   exception answer              address, function | 0x80, code, CRC                5
//
// Words go high byte first, the CRC (CRC-16/MODBUS) low byte first.

#include "rtu_crc.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tonalit::frame {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t fn_read = 0x03;
constexpr std::uint8_t fn_write_single = 0x06;
constexpr std::uint8_t fn_write_multiple = 0x10;
constexpr std::uint8_t exception_flag = 0x80;

constexpr std::size_t crc_length = 2;
constexpr std::size_t exception_length = 5;
constexpr std::size_t write_answer_length = 8;
constexpr std::size_t read_request_length = 8;
constexpr std::size_t write_single_request_length = 8;
constexpr std::size_t read_answer_length(int count) { return 5 + 2 * static_cast<std::size_t>(count); }
constexpr std::size_t write_multiple_request_length(int count) { return 9 + 2 * static_cast<std::size_t>(count); }
// The longest RTU frame there is.
constexpr std::size_t max_length = 256;
// The registers one request may carry: 125 read, 123 written.
constexpr int read_max_registers = 125;
constexpr int write_max_registers = 123;
// The exception codes of the protocol; any other code makes a malformed answer.
constexpr int exception_code_max = 11;

// Request frames, CRC included.
Bytes read_request(int address, int first, int count);
Bytes write_single_request(int address, int reg, std::uint16_t value);
Bytes write_multiple_request(int address, int first, const std::uint16_t *values, int count);

// The length of the answer frame the bytes begin with, from its header, as an RTU master frames any answer:
// after address and function, 4 bytes for the writes that echo register and quantity (0x05, 0x06, 0x0F,
// 0x10), 6 for a mask write (0x16), a byte count and its data for the reads (0x01 to 0x04, 0x11, 0x17), one
// byte otherwise (an exception's code); then the CRC. 0 while more of the header is needed, nullopt past the
// longest frame. The one framing rule of answers: the line's reader, the search and the tests use it.
std::optional<std::size_t> answer_length(const std::uint8_t *bytes, std::size_t size);
// The bytes may begin an answer of a device to the panel's requests: an address of 1 to 247, then one of the
// panel's functions or an exception. Bytes that cannot are noise to a reader that looks for frames in them.
bool may_begin_answer(const std::uint8_t *bytes, std::size_t size);
// The length of the request frame the bytes begin with, as a device frames what it hears: 0 while more of
// the header is needed, nullopt for a function without a length of its own (a device answers it with an
// exception once the line falls quiet).
std::optional<std::size_t> request_length(const std::uint8_t *bytes, std::size_t size);

// What a whole answer frame says to its request.
struct Answer {
    enum class Kind {
        values,    // a read's words, or a write's confirmation
        exception, // a refusal; code says why
        bad_crc,   // the frame's CRC is wrong
        mismatch,  // a frame that does not answer this request: another address (whatever its CRC), or a good
                   // frame of another function, count or register
    };
    Kind kind = Kind::mismatch;
    int exception_code = 0;
    std::vector<std::uint16_t> words; // a read's values
};
Answer decode_answer(const Bytes &request, const std::uint8_t *frame, std::size_t length);

// The exception answer to a request frame.
Bytes exception_answer(std::uint8_t address, std::uint8_t function, std::uint8_t code);

} // namespace tonalit::frame
