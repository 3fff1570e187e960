#include "modbus_exception.h"

#include <array>
#include <utility>

namespace tonalit {

namespace {

constexpr std::array<std::pair<int, const char *>, 8> exception_names{{
    {1, "функция не поддерживается"},
    {2, "регистр недоступен"},
    {3, "значение отвергнуто"},
    {4, "отказ устройства"},
    {5, "принято, выполняется"},
    {6, "устройство занято"},
    {10, "у шлюза нет пути к устройству"},
    {11, "устройство за шлюзом не ответило"},
}};

} // namespace

std::string exception_name(int code) {
    for (const auto &[known, name] : exception_names)
        if (known == code)
            return name;
    return {};
}

std::string exception_text(int code) {
    const std::string name = exception_name(code);
    std::string text = "исключение " + std::to_string(code);
    return name.empty() ? text : text + " (" + name + ")";
}

std::string refusal_text(int code) { return "Устройство отвергло запрос: " + exception_text(code) + "."; }

} // namespace tonalit
