#include "line_verdict.h"

#include "modbus_exception.h"

namespace tonalit {

namespace {

constexpr int gateway_no_answer_code = 11;

std::string number(std::uint64_t n) { return std::to_string(n); }

std::string address_words(const AddressStatistics &s) { return "адреса " + std::to_string(s.address); }

std::string line_words(const LineContext &c) {
    if (c.gateway)
        return "через шлюз";
    return c.speed > 0 ? "на " + std::to_string(c.speed) + " бит/с" : "";
}

std::string percent(std::uint64_t part, std::uint64_t whole) {
    const std::uint64_t tenths = whole ? (part * 1000 + whole / 2) / whole : 0;
    return number(tenths / 10) + (tenths % 10 ? "," + number(tenths % 10) : "") + " %";
}

} // namespace

bool no_good_answer(LineCondition condition) {
    return condition == LineCondition::silent || condition == LineCondition::garbled ||
           condition == LineCondition::refused;
}

const char *condition_name(LineCondition condition) {
    switch (condition) {
    case LineCondition::no_exchange:
        return "no_exchange";
    case LineCondition::silent:
        return "silent";
    case LineCondition::garbled:
        return "garbled";
    case LineCondition::refused:
        return "refused";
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

LineVerdict line_verdict(const AddressStatistics &s, const LineContext &c) {
    if (s.requests == 0)
        return {LineCondition::no_exchange, "Обмена с " + address_words(s) + " ещё не было."};

    // No good answer at all, or none for a while: what the failures since the last one were.
    const AddressStatistics::Run &run = s.since_answer;
    if ((s.answered == 0 && run.failed() > 0) || run.failed() >= stopped_answering_run) {
        const bool refusals = run.exceptions > 0 && run.exceptions >= run.timed_out + run.garbled;
        // A gateway answers 11 for the device behind it that said nothing: that device is silent.
        if (refusals && s.commonest_exception() == gateway_no_answer_code)
            return {LineCondition::silent, "Нет ответа от " + address_words(s) + " за шлюзом: шлюз вернул " +
                                               exception_text(gateway_no_answer_code) +
                                               ". Проверьте адрес, скорость шлюза на линии, провода A/B и "
                                               "питание устройства; " +
                                               c.search + " найдёт его на линии."};
        if (refusals)
            return {LineCondition::refused, "Устройство по адресу " + std::to_string(s.address) +
                                                " отказывает в запросах: " + exception_text(s.commonest_exception()) +
                                                ". Связь есть, запросы не выполняются."};
        if (run.garbled > 0 || run.noise_bytes > 0)
            return {LineCondition::garbled, "От " + address_words(s) +
                                                " приходят байты, но ни одного целого ответа: проверьте скорость и "
                                                "чётность, терминатор линии, помехи; нет ли второго устройства с тем "
                                                "же адресом."};
        const std::string where = line_words(c);
        return {LineCondition::silent, "Нет ответа от " + address_words(s) + (where.empty() ? "" : " " + where) +
                                           ". Проверьте адрес, скорость, провода A/B и питание устройства; " +
                                           c.search + " найдёт его на линии."};
    }

    const std::string answered = "ответ получен на каждый запрос (" + number(s.requests) + ")";
    const std::string echo = s.echo_bytes > 0 ? " Эхо адаптера отбрасывается." : "";
    if (s.lost() > 0 || s.repeats > 0) {
        std::string text = "Линия с помехами: без целого ответа " + number(s.lost()) + " из " + number(s.requests) +
                           " запросов (" + percent(s.lost(), s.requests) + ")";
        if (s.repeats > 0)
            text += ", повторов записи " + number(s.repeats);
        return {LineCondition::noisy,
                text + ". Проверьте терминатор линии, смещение (bias), кабель и его экран." + echo};
    }
    if (const std::uint64_t refused = s.exception_count(); refused > 0)
        return {LineCondition::refused_some, "Связь в порядке; устройство отказало в " + number(refused) + " из " +
                                                 number(s.requests) +
                                                 " запросов: " + exception_text(s.commonest_exception()) + "." + echo};
    if (s.noise_bytes > 0)
        return {LineCondition::stray_bytes, "Линия в порядке, " + answered + "; между кадрами отброшено лишних байт: " +
                                                number(s.noise_bytes) + ". Проверьте смещение линии (bias)." + echo};
    if (s.echo_bytes > 0)
        return {LineCondition::echo,
                "Адаптер возвращает отправленные байты (эхо); они отбрасываются, " + answered + "."};
    return {LineCondition::clean, "Линия в порядке: " + answered + "."};
}

void SilenceWatch::restart() { *this = SilenceWatch{}; }

void SilenceWatch::answers(std::uint64_t answered) {
    if (answered <= answered_seen_)
        return;
    answered_seen_ = answered;
    silent_ticks_ = 0;
    answered_since_tick_ = true;
}

void SilenceWatch::tick() {
    if (!answered_since_tick_)
        ++silent_ticks_;
    answered_since_tick_ = false;
}

} // namespace tonalit
