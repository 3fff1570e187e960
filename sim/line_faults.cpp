#include "line_faults.h"

#include "sim_device.h"

#include <algorithm>
#include <utility>

namespace tonalit::sim {

namespace {

constexpr std::uint8_t noise_byte = 0x00;
constexpr std::uint8_t trickle_announced = 251; // the byte count of the longest read answer there is
constexpr std::uint8_t fn_read = 0x03;

} // namespace

bool Line::happens(double rate) {
    if (rate <= 0)
        return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < rate;
}

FrameFault Line::fault_for(const Request &request) {
    if (faults_.pick)
        return faults_.pick(request);
    if (faults_.garble_count)
        return FrameFault::garble_count;
    // Every rate is drawn for every request, so one rate's losses do not move another's.
    const bool request_lost = happens(faults_.lose_request);
    const bool answer_lost = happens(faults_.lose_answer);
    const bool answer_garbled = happens(faults_.garble_answer);
    if (request_lost)
        return FrameFault::lose_request;
    if (answer_lost)
        return FrameFault::lose_answer;
    if (answer_garbled)
        return FrameFault::garble_answer;
    return FrameFault::none;
}

std::vector<std::uint8_t> Line::echo_of(const std::uint8_t *bytes, std::size_t size, int request) {
    if (!faults_.echo || request < faults_.echo_from ||
        (faults_.echo_for > 0 && request >= faults_.echo_from + faults_.echo_for))
        return {};
    std::vector<std::uint8_t> echo(bytes, bytes + size);
    if (faults_.echo_damaged_first && !echoed_ && !echo.empty())
        echo[echo.size() / 2] ^= 0x5A;
    echoed_ = true;
    return echo;
}

std::vector<std::uint8_t> Line::shaped(std::vector<std::uint8_t> answer, FrameFault fault) {
    if (answer.empty())
        return answer;
    if (faults_.repeat_previous) {
        const std::vector<std::uint8_t> previous = std::exchange(previous_answer_, answer);
        answer.insert(answer.begin(), previous.begin(), previous.end());
    }
    if (fault == FrameFault::lose_answer)
        return {};
    if (fault == FrameFault::garble_answer)
        answer[answer.size() / 2] ^= 0x5A;
    if (fault == FrameFault::garble_count && answer.size() > 3) {
        // A read's byte count, or a write answer's function code: what tells the frame's length.
        if (answer[1] == fn_read)
            answer[2] = static_cast<std::uint8_t>(answer[2] + 8);
        else
            answer[1] ^= 0x40;
    }
    if (faults_.duplicate) {
        const std::vector<std::uint8_t> copy = answer;
        answer.insert(answer.end(), copy.begin(), copy.end());
    }
    if (faults_.stray_byte)
        answer.push_back(noise_byte);
    answer.insert(answer.begin(), static_cast<std::size_t>(std::max(faults_.noise_before, 0)), faults_.noise_value);
    return answer;
}

std::vector<std::uint8_t> Line::noise_after() const {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(std::max(faults_.noise_after, 0)), faults_.noise_value);
}

std::vector<std::uint8_t> Line::junk(std::size_t size) {
    if (size == 0)
        size = std::uniform_int_distribution<std::size_t>(4, 12)(random_);
    std::vector<std::uint8_t> bytes(size);
    std::uniform_int_distribution<int> byte(0, 0xFF);
    for (std::uint8_t &b : bytes)
        b = static_cast<std::uint8_t>(byte(random_));
    return bytes;
}

std::vector<std::uint8_t> Line::trickled(const std::vector<std::uint8_t> &answer) {
    std::vector<std::uint8_t> bytes = {answer.at(0), fn_read, trickle_announced};
    bytes.insert(bytes.end(), answer.begin() + (answer.size() > 3 ? 3 : 0), answer.end());
    bytes.resize(3 + trickle_announced + 2, 0);
    return bytes;
}

} // namespace tonalit::sim
