#pragma once
// The benchmark programs' command lines: one parser for all of them. Each option is a number in its range, a
// text, a flag, or a value handed to a function; --help prints the usage; a bad option is a UsageError.

#include "number_text.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tonalit::bench {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The option's decimal value, from min to max.
inline int number_option(const std::string &option, const char *text, int min, int max) {
    int value;
    try {
        value = parse_int(text);
    } catch (const ConversionError &) {
        throw UsageError(option + ": not a number: " + text);
    }
    if (value < min || value > max)
        throw UsageError(option + ": out of range: " + text);
    return value;
}

class BenchOptions {
public:
    BenchOptions(std::string program, std::string usage) : program_(std::move(program)), usage_(std::move(usage)) {}

    BenchOptions &value(const char *name, std::function<void(const char *value)> take) {
        options_.push_back({name, true, std::move(take)});
        return *this;
    }
    BenchOptions &number(const char *name, int &into, int min, int max) {
        return value(name, [&into, name, min, max](const char *text) { into = number_option(name, text, min, max); });
    }
    BenchOptions &text(const char *name, std::string &into) {
        return value(name, [&into](const char *text) { into = text; });
    }
    BenchOptions &flag(const char *name, bool &into) {
        options_.push_back({name, false, [&into](const char *) { into = true; }});
        return *this;
    }

    // Throws UsageError for an unknown option or one without its value; true after --help.
    bool read(int argc, char **argv) const {
        for (int i = 1; i < argc; ++i) {
            const std::string given = argv[i];
            if (given == "--help" || given == "-h")
                return true;
            const Option *option = find(given);
            if (!option)
                throw UsageError("unknown option " + given);
            if (option->takes_value && i + 1 >= argc)
                throw UsageError(given + " needs a value");
            option->take(option->takes_value ? argv[++i] : nullptr);
        }
        return false;
    }

    // For main: nothing when the run goes on; 0 after --help (the usage on standard output); 2 after a refused
    // command line (why and the usage on standard error).
    std::optional<int> parse(int argc, char **argv) const {
        try {
            if (!read(argc, argv))
                return std::nullopt;
            std::fputs(usage_.c_str(), stdout);
            return 0;
        } catch (const UsageError &error) {
            std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), error.what(), usage_.c_str());
            return 2;
        }
    }

private:
    struct Option {
        std::string name;
        bool takes_value;
        std::function<void(const char *)> take;
    };
    const Option *find(const std::string &name) const {
        for (const Option &option : options_)
            if (option.name == name)
                return &option;
        return nullptr;
    }

    std::string program_, usage_;
    std::vector<Option> options_;
};

} // namespace tonalit::bench
