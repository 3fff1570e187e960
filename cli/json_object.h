#pragma once
// One JSON object written member by member, in the order added: the CLI's output for scripts.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tonalit::cli {

class JsonObject {
public:
    JsonObject &add(const std::string &key, const std::string &text);
    JsonObject &add(const std::string &key, const char *text);
    JsonObject &add(const std::string &key, std::int64_t number);
    JsonObject &add(const std::string &key, int number) { return add(key, std::int64_t{number}); }
    JsonObject &add(const std::string &key, bool flag);
    JsonObject &add(const std::string &key, const JsonObject &object);
    JsonObject &add(const std::string &key, const std::vector<JsonObject> &array);
    // null when the value is missing.
    JsonObject &add(const std::string &key, const std::optional<std::int64_t> &number);
    JsonObject &add(const std::string &key, const std::optional<bool> &flag);
    JsonObject &add_null(const std::string &key);

    // Appends the members of another object.
    JsonObject &add_members(const JsonObject &other);

    // The object on one line: {"key":value,...}
    std::string text() const;

private:
    JsonObject &add_raw(const std::string &key, std::string json);
    std::vector<std::pair<std::string, std::string>> members_;
};

// A JSON string literal, quotes included; control characters are escaped, UTF-8 passes as it is.
std::string json_string(const std::string &text);

} // namespace tonalit::cli
