#include "json_object.h"

#include <cstdio>

namespace tonalit::cli {

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

JsonObject &JsonObject::add_raw(const std::string &key, std::string json) {
    members_.emplace_back(key, std::move(json));
    return *this;
}

JsonObject &JsonObject::add(const std::string &key, const std::string &text) { return add_raw(key, json_string(text)); }

JsonObject &JsonObject::add(const std::string &key, const char *text) { return add(key, std::string(text)); }

JsonObject &JsonObject::add(const std::string &key, std::int64_t number) {
    return add_raw(key, std::to_string(number));
}

JsonObject &JsonObject::add(const std::string &key, bool flag) { return add_raw(key, flag ? "true" : "false"); }

JsonObject &JsonObject::add(const std::string &key, const JsonObject &object) { return add_raw(key, object.text()); }

JsonObject &JsonObject::add(const std::string &key, const std::vector<JsonObject> &array) {
    std::string json = "[";
    for (std::size_t i = 0; i < array.size(); ++i)
        json += (i == 0 ? "" : ",") + array[i].text();
    return add_raw(key, json + "]");
}

JsonObject &JsonObject::add(const std::string &key, const std::optional<std::int64_t> &number) {
    return number ? add(key, *number) : add_null(key);
}

JsonObject &JsonObject::add(const std::string &key, const std::optional<bool> &flag) {
    return flag ? add(key, *flag) : add_null(key);
}

JsonObject &JsonObject::add_null(const std::string &key) { return add_raw(key, "null"); }

JsonObject &JsonObject::add_members(const JsonObject &other) {
    members_.insert(members_.end(), other.members_.begin(), other.members_.end());
    return *this;
}

std::string JsonObject::text() const {
    std::string json = "{";
    for (std::size_t i = 0; i < members_.size(); ++i)
        json += (i == 0 ? "" : ",") + json_string(members_[i].first) + ":" + members_[i].second;
    return json + "}";
}

} // namespace tonalit::cli
