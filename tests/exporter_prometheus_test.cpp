// The exporter as Prometheus sees it: tonalit-cli export runs as a child process over a simulated bus of three
// devices, Debian's real Prometheus server scrapes it every second on 127.0.0.1, and its HTTP API is asked what
// it has. promtool checks the shipped rules and a scrape.

#include "cli_process.h"
#include "http_client.h"
#include "registers.h"
#include "sim_device.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

using namespace tonalit;
using namespace std::chrono_literals;

namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process whose output goes to a file; ended with SIGTERM when the test is done with it.
class Child {
public:
    Child(const std::string &program, const std::vector<std::string> &arguments, const std::string &output)
        : output_(output) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Child() { end(); }

    // Whether it has exited by itself.
    bool exited() {
        if (pid_ < 0)
            return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
    // SIGTERM, then its exit code (-1 for a death by a signal or when it had to be killed).
    int end() {
        if (pid_ < 0)
            return exit_code_;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && !exited(); ++i)
            std::this_thread::sleep_for(50ms);
        if (pid_ >= 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        return exit_code_;
    }
    std::string output() const { return read_all(output_); }

private:
    std::string output_;
    pid_t pid_ = -1;
    int exit_code_ = -1;
};

bool eventually(const std::function<bool()> &holds, std::chrono::seconds bound = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (holds())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// A port no one listens on now; the system may give it away again, so its user retries on a clash.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class ExporterPrometheus : public ::testing::Test {
protected:
    ExporterPrometheus() : device(bus()) {
        char pattern[] = "/tmp/tonalit-prometheus-XXXXXX";
        folder = ::mkdtemp(pattern);
        for (std::size_t i = 0; i < 3; ++i)
            device.set_unit_reg(i, reg_volume, static_cast<std::uint16_t>(20 + i));
    }
    ~ExporterPrometheus() override {
        prometheus.reset();
        exporter.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    static sim::Options bus() {
        sim::Options options;
        options.bus = {1, 2, 3};
        return options;
    }

    // Starts the exporter and learns its port from the line it prints.
    void start_exporter() {
        exporter = std::make_unique<Child>(TONALIT_CLI_PROGRAM,
                                           std::vector<std::string>{"--port", device.port(), "--address", "1-3",
                                                                    "export", "--listen", "127.0.0.1:0", "--every", "1",
                                                                    "--slots-every", "3"},
                                           folder + "/exporter.log");
        const std::string url = "http://127.0.0.1:";
        ASSERT_TRUE(eventually(
            [&] {
                const std::string text = exporter->output();
                const std::size_t at = text.find(url);
                if (at == std::string::npos || text.find("/metrics", at) == std::string::npos)
                    return false;
                exporter_port = std::atoi(text.c_str() + at + url.size());
                return true;
            },
            10s))
            << exporter->output();
    }

    void start_prometheus() {
        for (int attempt = 0; attempt < 3; ++attempt) {
            prometheus_port = free_port();
            std::ofstream(folder + "/prometheus.yml")
                << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                << "rule_files:\n  - " << TONALIT_RULES_FILE << "\n"
                << "scrape_configs:\n  - job_name: tonalit\n    static_configs:\n      - targets: ['127.0.0.1:"
                << exporter_port << "']\n";
            prometheus = std::make_unique<Child>(
                "/usr/bin/prometheus",
                std::vector<std::string>{"--config.file=" + folder + "/prometheus.yml",
                                         "--storage.tsdb.path=" + folder + "/data",
                                         "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                folder + "/prometheus.log");
            if (eventually(
                    [&] {
                        return prometheus->exited() || test::http_get(prometheus_port, "/-/ready", 2s).status == 200;
                    },
                    30s) &&
                !prometheus->exited())
                return;
        }
        FAIL() << "prometheus did not start: " << prometheus->output();
    }

    // The instant vector of a query, by the address label: each series' value.
    std::map<int, double> query(const std::string &expression) {
        const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(expression));
        const test::HttpAnswer answer = test::http_get(prometheus_port, "/api/v1/query?query=" + encoded.toStdString());
        std::map<int, double> values;
        const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
        for (const QJsonValue &series : object["data"].toObject()["result"].toArray()) {
            const QJsonObject s = series.toObject();
            values[s["metric"].toObject()["address"].toString().toInt()] =
                s["value"].toArray()[1].toString().toDouble();
        }
        return values;
    }
    // The samples scraped of a series over the last `range`, oldest first: (time in seconds, value).
    std::vector<std::pair<double, double>> samples(const std::string &series, const std::string &range) {
        const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(series + "[" + range + "]"));
        const test::HttpAnswer answer = test::http_get(prometheus_port, "/api/v1/query?query=" + encoded.toStdString());
        std::vector<std::pair<double, double>> out;
        const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(answer.body)).object();
        for (const QJsonValue &s : object["data"].toObject()["result"].toArray())
            for (const QJsonValue &v : s.toObject()["values"].toArray())
                out.emplace_back(v.toArray()[0].toDouble(), v.toArray()[1].toString().toDouble());
        return out;
    }

    sim::Device device;
    std::string folder;
    std::unique_ptr<Child> exporter, prometheus;
    int exporter_port = 0, prometheus_port = 0;
};

TEST_F(ExporterPrometheus, SeesTheDevicesAndOneThatFallsSilentAndComesBack) {
    start_exporter();
    start_prometheus();
    ASSERT_TRUE(eventually([&] {
        return query("tonalit_up") == std::map<int, double>{{1, 1}, {2, 1}, {3, 1}};
    })) << prometheus->output();
    EXPECT_EQ(query("tonalit_volume"), (std::map<int, double>{{1, 20}, {2, 21}, {3, 22}}));

    // The line loses every request to address 2; Prometheus sees it down by the third scrape after that.
    const double silenced = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    sim::LineFaults lossy;
    lossy.pick = [](const sim::Request &r) {
        return r.address == 2 ? sim::FrameFault::lose_request : sim::FrameFault::none;
    };
    device.set_line_faults(lossy);
    ASSERT_TRUE(eventually([&] { return query("tonalit_up{address=\"2\"}") == std::map<int, double>{{2, 0}}; }));
    int still_up = 0;
    for (const auto &[time, value] : samples("tonalit_up{address=\"2\"}", "1m"))
        if (time > silenced && value == 1)
            ++still_up;
    EXPECT_LE(still_up, 2) << "scrapes after the silence that still showed the device up";
    EXPECT_EQ(query("tonalit_up{address=~\"1|3\"}"), (std::map<int, double>{{1, 1}, {3, 1}}));
    EXPECT_TRUE(query("tonalit_volume{address=\"2\"}").empty());

    device.set_line_faults({});
    ASSERT_TRUE(eventually([&] { return query("tonalit_up{address=\"2\"}") == std::map<int, double>{{2, 1}}; }));

    // promtool on the shipped rules and on one scrape of the exporter.
    const test::ProcessResult rules = test::run_program("/usr/bin/promtool", {"check", "rules", TONALIT_RULES_FILE});
    EXPECT_EQ(rules.exit_code, 0) << rules.out << rules.err;
    const test::HttpAnswer scrape = test::http_get(exporter_port, "/metrics");
    ASSERT_EQ(scrape.status, 200);
    std::ofstream(folder + "/scrape.txt") << scrape.body;
    const test::ProcessResult metrics =
        test::run_program("/bin/sh", {"-c", "/usr/bin/promtool check metrics < '" + folder + "/scrape.txt'"});
    EXPECT_EQ(metrics.exit_code, 0) << metrics.out << metrics.err;

    prometheus.reset();
    EXPECT_EQ(exporter->end(), 0) << exporter->output();
}

} // namespace
