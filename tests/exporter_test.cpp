// tonalit-cli export: the exposition text, the counting of exchanges, the command line, and the exporter's
// rounds against the simulated bus scraped over HTTP, with requests meant to stall it.

#include "cli_options.h"
#include "exporter.h"
#include "http_client.h"
#include "metrics_text.h"
#include "registers.h"
#include "sim_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

using namespace tonalit;
using namespace tonalit::cli;
using namespace std::chrono_literals;

namespace {

// The value of the sample whose name and labels are exactly `series`; nullopt when there is none.
std::optional<double> value_of(const std::string &text, const std::string &series) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, series.size() + 1, series + " ") == 0)
            return std::stod(line.substr(series.size() + 1));
    return std::nullopt;
}

std::string device_series(const char *name, const std::string &port, int address, const std::string &more = {}) {
    return std::string(name) + "{port=\"" + port + "\",address=\"" + std::to_string(address) + "\"" +
           (more.empty() ? "" : "," + more) + "}";
}

// ---- the exposition text ----

ExporterSample two_devices() {
    ExporterSample sample;
    sample.port = "/dev/ttyUSB0";
    sample.port_open = true;
    sample.rounds = 4;
    sample.overruns = 1;
    sample.last_round = 1.5s;
    sample.interval = 10s;
    DeviceSample up;
    up.address = 1;
    up.up = true;
    up.volume = 12;
    up.temperature = 40;
    up.state = 3;
    up.master = true;
    up.slot_sizes[0] = 1600;
    up.slot_sizes[1] = empty_slot_size;
    up.verdict = "clean";
    up.counters.last_answer = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250));
    DeviceSample down;
    down.address = 2;
    down.verdict = "silent";
    sample.devices = {up, down};
    return sample;
}

TEST(MetricsText, EachFamilyOnceAndOnlyTheValuesRead) {
    const std::string text = metrics_text(two_devices());
    const std::string port = "/dev/ttyUSB0";
    EXPECT_EQ(value_of(text, device_series("tonalit_up", port, 1)), 1);
    EXPECT_EQ(value_of(text, device_series("tonalit_up", port, 2)), 0);
    EXPECT_EQ(value_of(text, device_series("tonalit_volume", port, 1)), 12);
    EXPECT_EQ(value_of(text, device_series("tonalit_temperature", port, 1)), 40);
    EXPECT_EQ(value_of(text, device_series("tonalit_state_code", port, 1)), 3);
    EXPECT_EQ(value_of(text, device_series("tonalit_network_master", port, 1)), 1);
    EXPECT_EQ(value_of(text, device_series("tonalit_slot_size_bytes", port, 1, "slot=\"0\"")), 1600);
    EXPECT_EQ(value_of(text, device_series("tonalit_slot_size_bytes", port, 1, "slot=\"1\"")), 0);
    EXPECT_EQ(value_of(text, device_series("tonalit_slot_used", port, 1, "slot=\"1\"")), 0);
    EXPECT_EQ(value_of(text, device_series("tonalit_slot_used", port, 1, "slot=\"0\"")), 1);
    EXPECT_NEAR(*value_of(text, device_series("tonalit_last_answer_timestamp_seconds", port, 1)), 1700000000.25, 1e-3);
    EXPECT_EQ(value_of(text, device_series("tonalit_line_verdict_info", port, 2, "verdict=\"silent\"")), 1);
    // A device that did not answer has no values, no slot not read has a size, and nothing is a stale claim.
    for (const char *name : {"tonalit_volume", "tonalit_temperature", "tonalit_state_code", "tonalit_network_master",
                             "tonalit_last_answer_timestamp_seconds"})
        EXPECT_FALSE(value_of(text, device_series(name, port, 2))) << name;
    EXPECT_FALSE(value_of(text, device_series("tonalit_slot_size_bytes", port, 1, "slot=\"2\"")));
    EXPECT_EQ(value_of(text, "tonalit_exporter_rounds_overrun_total{port=\"" + port + "\"}"), 1);
    EXPECT_EQ(value_of(text, "tonalit_exporter_last_round_duration_seconds{port=\"" + port + "\"}"), 1.5);

    // HELP and TYPE once per family, before its samples; every sample is "series value", no timestamp.
    std::istringstream lines(text);
    std::set<std::string> typed;
    std::string current;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("# TYPE ", 0) == 0) {
            current = line.substr(7, line.find(' ', 7) - 7);
            EXPECT_TRUE(typed.insert(current).second) << current;
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0)
            continue;
        EXPECT_EQ(line.compare(0, current.size(), current), 0) << line << " outside its family " << current;
        const std::size_t brace = line.rfind('}');
        ASSERT_NE(brace, std::string::npos) << line;
        const std::string after = line.substr(brace + 1);
        EXPECT_EQ(after.find(' ', 1), std::string::npos) << "a timestamp or more after the value: " << line;
    }
}

TEST(MetricsText, LabelValuesEscapedAndHistogramCumulative) {
    ExporterSample sample = two_devices();
    sample.port = "a\"b\\c\nd";
    DeviceCounters &c = sample.devices[0].counters;
    const auto at = [](std::chrono::microseconds time) {
        Exchange e;
        e.outcome = ExchangeOutcome::answered;
        e.answer_time = time;
        return e;
    };
    for (const auto time : {1000us, 3000us, 3000us, 150000us, 5000000us})
        count_exchange(c, at(time), {});
    const std::string text = metrics_text(sample);
    const std::string port = "a\\\"b\\\\c\\nd";
    EXPECT_EQ(value_of(text, device_series("tonalit_up", port, 1)), 1);
    const auto bucket = [&](const char *le) {
        return value_of(text,
                        device_series("tonalit_answer_time_seconds_bucket", port, 1, std::string("le=\"") + le + "\""));
    };
    EXPECT_EQ(bucket("0.002"), 1);
    EXPECT_EQ(bucket("0.005"), 3);
    EXPECT_EQ(bucket("0.1"), 3);
    EXPECT_EQ(bucket("0.2"), 4);
    EXPECT_EQ(bucket("2"), 4);
    EXPECT_EQ(bucket("+Inf"), 5);
    EXPECT_EQ(value_of(text, device_series("tonalit_answer_time_seconds_count", port, 1)), 5);
    EXPECT_NEAR(*value_of(text, device_series("tonalit_answer_time_seconds_sum", port, 1)), 5.157, 1e-9);
}

// ---- what an exchange counts for ----

struct Counted {
    const char *name;
    Exchange exchange;
    const char *outcome; // the outcome label counted once
    std::uint64_t repeats, noise, echo, timed;
    bool last_answer;
};

Exchange made(ExchangeOutcome outcome, int repeat = 0, int noise = 0, int echo = 0) {
    Exchange e;
    e.outcome = outcome;
    e.repeat = repeat;
    e.noise_bytes = noise;
    e.echo_bytes = echo;
    e.sent = Exchange::Clock::time_point(1s);
    e.ended = e.sent + 4ms;
    return e;
}

class CountExchange : public ::testing::TestWithParam<Counted> {};

TEST_P(CountExchange, CountsItsOutcomeAndBytes) {
    const Counted &c = GetParam();
    DeviceCounters counters;
    count_exchange(counters, c.exchange, std::chrono::system_clock::time_point(5s));
    for (std::size_t i = 0; i < served_outcomes.size(); ++i)
        EXPECT_EQ(counters.outcomes[i], std::string(outcome_name(served_outcomes[i])) == c.outcome ? 1u : 0u)
            << outcome_name(served_outcomes[i]);
    EXPECT_EQ(counters.repeats, c.repeats);
    EXPECT_EQ(counters.noise_bytes, c.noise);
    EXPECT_EQ(counters.echo_bytes, c.echo);
    EXPECT_EQ(counters.answer_times.count, c.timed);
    EXPECT_EQ(counters.last_answer.has_value(), c.last_answer);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CountExchange,
    ::testing::Values(Counted{"answered", made(ExchangeOutcome::answered, 0, 1, 8), "answered", 0, 1, 8, 1, true},
                      Counted{"silent_repeat", made(ExchangeOutcome::silent, 2), "silent", 1, 0, 0, 0, false},
                      Counted{"garbled", made(ExchangeOutcome::garbled, 0, 2), "garbled", 0, 2, 0, 0, false},
                      Counted{"bad_crc", made(ExchangeOutcome::bad_crc), "bad_crc", 0, 0, 0, 1, false},
                      Counted{"exception", made(ExchangeOutcome::exception), "exception", 0, 0, 0, 1, false},
                      Counted{"late", made(ExchangeOutcome::late), "late", 0, 0, 0, 0, false},
                      Counted{"echo_only", made(ExchangeOutcome::echo_only, 0, 0, 8), "echo_only", 0, 0, 8, 0, false},
                      Counted{"port_gone", made(ExchangeOutcome::port_gone), "port_gone", 0, 0, 0, 0, false}),
    [](const ::testing::TestParamInfo<Counted> &info) { return std::string(info.param.name); });

// ---- the command line ----

struct OptionCase {
    std::vector<std::string> arguments;
    const char *refusal; // a part of the UsageError's text; nullptr: accepted
};

class ExportOptions : public ::testing::TestWithParam<OptionCase> {};

TEST_P(ExportOptions, AcceptsOrRefuses) {
    const OptionCase &c = GetParam();
    if (!c.refusal) {
        const Options options = parse_options(c.arguments);
        EXPECT_EQ(options.command.kind, CommandKind::export_metrics);
        return;
    }
    try {
        parse_options(c.arguments);
        ADD_FAILURE() << "accepted";
    } catch (const UsageError &error) {
        EXPECT_NE(std::string(error.what()).find(c.refusal), std::string::npos) << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExportOptions,
                         ::testing::Values(OptionCase{{"--address", "1-30", "export", "--listen", "127.0.0.1:9602",
                                                       "--every", "10"},
                                                      nullptr},
                                           OptionCase{{"export", "--listen=[::1]:0", "--slots-every", "0"}, nullptr},
                                           OptionCase{{"export", "--listen", ":9602"}, nullptr},
                                           OptionCase{{"export", "--listen", "127.0.0.1"}, "УЗЕЛ:ПОРТ"},
                                           OptionCase{{"export", "--listen", "127.0.0.1:70000"}, "0-65535"},
                                           OptionCase{{"export", "--listen", "example.org:9602"}, "не адрес IPv4"},
                                           OptionCase{{"export", "--every", "0"}, "--every: 0 вне 1-86400"},
                                           OptionCase{{"export", "--every", "ten"}, "не число"},
                                           OptionCase{{"export", "--slots-every", "-1"}, "вне 0-100000"},
                                           OptionCase{{"status", "--every", "5"}, "относятся к команде export"},
                                           OptionCase{{"--json", "export"}, "--json, --stats и --log"},
                                           OptionCase{{"export", "extra"}, "аргументов нужно 0"}));

// ---- the exporter against the simulated bus ----

constexpr std::array<int, 3> bus_addresses{1, 2, 3};

sim::Options bus_options() {
    sim::Options options;
    options.bus = {bus_addresses.begin(), bus_addresses.end()};
    return options;
}

class ExporterOverPty : public ::testing::Test {
protected:
    ExporterOverPty() : device(bus_options()) {
        for (std::size_t i = 0; i < bus_addresses.size(); ++i)
            device.set_unit_reg(i, reg_volume, static_cast<std::uint16_t>(10 + i));
        device.set_slot(0, std::vector<std::uint8_t>(1234, 0x5A));
        options.port = device.port();
        options.addresses = {bus_addresses.begin(), bus_addresses.end()};
        options.command.kind = CommandKind::export_metrics;
        options.command.every_s = 1;
        options.command.slots_every = 2;
        options.command.listen = "127.0.0.1:0";
    }

    void start() {
        exporter = std::make_unique<Exporter>(options, board, stop);
        std::string why;
        bool refused = false;
        ASSERT_TRUE(exporter->open(why, refused)) << why;
        std::string error;
        endpoint = std::make_unique<HttpEndpoint>(*parse_listen_address(options.command.listen, error), board,
                                                  landing_page(options));
        rounds = std::thread([this] { exporter->run(nullptr); });
    }

    ~ExporterOverPty() override {
        stop.raise();
        if (rounds.joinable())
            rounds.join();
    }

    std::string scrape() {
        const test::HttpAnswer answer = test::http_get(endpoint->port(), "/metrics");
        EXPECT_EQ(answer.status, 200);
        return answer.body;
    }
    std::optional<double> scraped(const char *name, int address, const std::string &more = {}) {
        return value_of(scrape(), device_series(name, device.port(), address, more));
    }
    std::optional<double> own(const char *name) {
        return value_of(scrape(), std::string(name) + "{port=\"" + device.port() + "\"}");
    }
    // Scrapes until the condition holds on a scrape; the bound only catches a hang.
    bool eventually(const std::function<bool(const std::string &)> &holds, std::chrono::seconds bound = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (holds(scrape()))
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    std::function<bool(const std::string &)> series_is(const char *name, int address, std::optional<double> value,
                                                       const std::string &more = {}) {
        return [=](const std::string &text) {
            return value_of(text, device_series(name, device.port(), address, more)) == value;
        };
    }

    sim::Device device;
    Options options;
    MetricsBoard board;
    StopSignal stop;
    std::unique_ptr<Exporter> exporter;
    std::unique_ptr<HttpEndpoint> endpoint;
    std::thread rounds;
};

TEST_F(ExporterOverPty, ServesEachDeviceAndFollowsOneThatFallsSilent) {
    start();
    ASSERT_TRUE(eventually([&](const std::string &text) {
        return value_of(text, "tonalit_exporter_rounds_total{port=\"" + device.port() + "\"}") >= 2;
    }));
    const std::string text = scrape();
    for (std::size_t i = 0; i < bus_addresses.size(); ++i) {
        const int address = bus_addresses[i];
        EXPECT_EQ(value_of(text, device_series("tonalit_up", device.port(), address)), 1);
        EXPECT_EQ(value_of(text, device_series("tonalit_volume", device.port(), address)), 10 + static_cast<int>(i));
        EXPECT_EQ(
            value_of(text, device_series("tonalit_line_verdict_info", device.port(), address, "verdict=\"clean\"")), 1);
    }
    // Two rounds list every device's slots once; the first unit holds the file.
    EXPECT_EQ(value_of(text, device_series("tonalit_slot_size_bytes", device.port(), 1, "slot=\"0\"")), 1234);
    EXPECT_EQ(value_of(text, device_series("tonalit_slot_size_bytes", device.port(), 3, "slot=\"0\"")), 0);
    EXPECT_GT(*value_of(text, device_series("tonalit_exchanges_total", device.port(), 2, "outcome=\"answered\"")), 0);

    // The line loses every request to address 2: it alone goes down and shows no values, and its silences
    // are counted; the others stay up.
    sim::LineFaults lossy;
    lossy.pick = [](const sim::Request &r) {
        return r.address == 2 ? sim::FrameFault::lose_request : sim::FrameFault::none;
    };
    device.set_line_faults(lossy);
    ASSERT_TRUE(eventually(series_is("tonalit_up", 2, 0)));
    const std::string down = scrape();
    EXPECT_FALSE(value_of(down, device_series("tonalit_volume", device.port(), 2)));
    EXPECT_EQ(value_of(down, device_series("tonalit_up", device.port(), 1)), 1);
    EXPECT_EQ(value_of(down, device_series("tonalit_up", device.port(), 3)), 1);
    EXPECT_GT(*value_of(down, device_series("tonalit_exchanges_total", device.port(), 2, "outcome=\"silent\"")), 0);
    const double last_answer =
        *value_of(down, device_series("tonalit_last_answer_timestamp_seconds", device.port(), 2));

    device.set_line_faults({});
    ASSERT_TRUE(eventually(series_is("tonalit_up", 2, 1)));
    EXPECT_EQ(scraped("tonalit_volume", 2), 11);
    EXPECT_GT(*scraped("tonalit_last_answer_timestamp_seconds", 2), last_answer);
}

TEST_F(ExporterOverPty, SlowHugeAndMalformedRequestsStallNeitherScrapesNorRounds) {
    start();
    ASSERT_TRUE(eventually(series_is("tonalit_up", 1, 1)));
    const int port = endpoint->port();

    // A slowloris: a request head trickled a header at a time, held open all through the test.
    std::atomic<bool> done{false};
    std::thread slow([&] {
        const int fd = test::connect_local(port);
        const std::string start = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
        ::send(fd, start.data(), start.size(), MSG_NOSIGNAL);
        while (!done) {
            ::send(fd, "X-a: b\r\n", 8, MSG_NOSIGNAL);
            std::this_thread::sleep_for(200ms);
        }
        ::close(fd);
    });
    // Connections opened and left silent.
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i)
        idle.push_back(test::connect_local(port));

    const double rounds_before = *own("tonalit_exporter_rounds_total");
    static const char tls_hello[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage \r\n\r\n";
    struct Abuse {
        const char *name;
        std::string request;
        int status; // 0: the connection may be closed without an answer
    };
    const std::vector<Abuse> abuses = {
        {"huge header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 0},
        {"huge body",
         "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4194304\r\n\r\n" + std::string(1 << 22, 'b'), 0},
        {"garbage", std::string(tls_hello, sizeof tls_hello - 1), 0},
        {"bad line", "GARBAGE\r\n\r\n", 0},
        {"PUT", "PUT /metrics HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", 405},
        {"DELETE", "DELETE / HTTP/1.0\r\n\r\n", 405},
        {"unknown path", "GET /../../etc/passwd HTTP/1.0\r\n\r\n", 404},
    };
    std::atomic<int> scrapes_ok{0}, scrapes_failed{0};
    std::thread scraper([&] {
        while (!done) {
            const test::HttpAnswer answer = test::http_get(port, "/metrics", 5s);
            (answer.status == 200 && answer.body.find("tonalit_up{") != std::string::npos ? scrapes_ok
                                                                                          : scrapes_failed)++;
        }
    });
    for (const Abuse &abuse : abuses) {
        const test::HttpAnswer answer = test::http_exchange(port, abuse.request, 15s);
        if (abuse.status != 0)
            EXPECT_EQ(answer.status, abuse.status) << abuse.name;
        else
            EXPECT_NE(answer.status, 200) << abuse.name;
    }
    // The rounds went on meanwhile, and the landing page still answers.
    EXPECT_TRUE(eventually([&](const std::string &text) {
        return value_of(text, "tonalit_exporter_rounds_total{port=\"" + device.port() + "\"}") >= rounds_before + 2;
    }));
    EXPECT_EQ(test::http_get(port, "/").status, 200);
    done = true;
    slow.join();
    scraper.join();
    for (const int fd : idle)
        ::close(fd);
    EXPECT_GT(scrapes_ok.load(), 5);
    EXPECT_EQ(scrapes_failed.load(), 0);
    // Nothing the HTTP side took in reached the bus: the devices heard only reads and the slot lists' writes
    // of reg_data and reg_cmd.
    for (const sim::Request &request : device.log())
        EXPECT_TRUE(request.function == 0x03 || request.first_register == reg_data || request.first_register == reg_cmd)
            << request.text();
}

TEST_F(ExporterOverPty, ListensOnlyWhereTold) {
    start();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(static_cast<std::uint16_t>(endpoint->port()));
    ::inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr *>(&other), sizeof other), 0);
    ::close(fd);
    EXPECT_EQ(test::http_get(endpoint->port(), "/").status, 200);
}

TEST_F(ExporterOverPty, SilentBusOverrunsAreCountedAndAStopEndsTheRoundAtOnce) {
    device.set_fault(sim::Fault::silent);
    start();
    ASSERT_TRUE(eventually([&](const std::string &text) {
        return value_of(text, "tonalit_exporter_rounds_overrun_total{port=\"" + device.port() + "\"}") >= 1;
    }));
    for (const int address : bus_addresses)
        EXPECT_EQ(scraped("tonalit_up", address), 0);
    EXPECT_GT(*own("tonalit_exporter_last_round_duration_seconds"), 1.0);
    // Stopped in the middle of a round, the rounds' thread ends within the wait in flight.
    const auto raised = std::chrono::steady_clock::now();
    stop.raise();
    rounds.join();
    EXPECT_LT(std::chrono::steady_clock::now() - raised, 3s);
}

TEST_F(ExporterOverPty, VanishedPortShowsEveryDeviceDownWithoutValues) {
    start();
    ASSERT_TRUE(eventually(series_is("tonalit_up", 3, 1)));
    device.vanish();
    ASSERT_TRUE(eventually([&](const std::string &text) {
        return std::all_of(bus_addresses.begin(), bus_addresses.end(), [&](int address) {
            return value_of(text, device_series("tonalit_up", device.port(), address)) == 0;
        });
    })) << scrape();
    for (const int address : bus_addresses)
        EXPECT_FALSE(scraped("tonalit_volume", address)) << address;
    // The port is told as gone, not as devices that stopped answering: the exchange that found it counts so.
    const std::string text = scrape();
    EXPECT_EQ(value_of(text, "tonalit_exporter_port_open{port=\"" + device.port() + "\"}"), 0) << text;
    double gone = 0;
    for (const int address : bus_addresses)
        gone += value_of(text, device_series("tonalit_exchanges_total", device.port(), address, "outcome=\"port_gone\""))
                    .value_or(0);
    EXPECT_EQ(gone, 1) << text;
}

} // namespace
