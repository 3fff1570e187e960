// The operations against the lines a technician meets: one table of line profiles (an adapter's echo, noise
// before and after the answers, a slow device, two units at one address) × the operations. On every profile
// but the last each operation does what it does on a clean line, with no request failed; two units at one
// address garble every answer, and the operations report it and take nothing from it.

#include "commands.h"
#include "connection.h"
#include "network_settings.h"
#include "recording_views.h"
#include "registers.h"
#include "sim_fixture.h"
#include "slot_list.h"
#include "status_poll.h"
#include "temp_file.h"
#include "upload.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace tonalit::test {
namespace {

constexpr int device_address = 50;
constexpr int line_speed = 115200;
constexpr int upload_slot = 5;
constexpr std::size_t upload_size = 600; // chunks of 240, 240 and 120

std::vector<std::uint8_t> pattern(std::size_t size, int seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(seed));
    return bytes;
}

std::size_t initial_size(int slot) { return slot == upload_slot ? 0 : 100 + 10 * static_cast<std::size_t>(slot); }

struct Profile {
    const char *name;
    std::function<void(sim::Options &)> set;
    bool answers = true; // false: every answer is garbled
};

void PrintTo(const Profile &p, std::ostream *os) { *os << p.name; }

const std::vector<Profile> &profiles() {
    static const std::vector<Profile> rows = {
        {"clean", [](sim::Options &) {}},
        {"echo", [](sim::Options &o) { o.line.echo = true; }},
        {"zero_before", [](sim::Options &o) { o.line.noise_before = 1; }},
        {"two_ff_before",
         [](sim::Options &o) {
             o.line.noise_before = 2;
             o.line.noise_value = 0xFF;
         }},
        {"zero_after", [](sim::Options &o) { o.line.noise_after = 1; }},
        {"latency_150ms", [](sim::Options &o) { o.latency_ms = 150; }},
        {"echo_noise_and_latency",
         [](sim::Options &o) {
             o.line.echo = true;
             o.line.noise_before = 1;
             o.line.noise_after = 1;
             o.latency_ms = 20;
         }},
        {"two_units_at_one_address", [](sim::Options &o) { o.bus = {device_address, device_address}; }, false},
    };
    return rows;
}

using Views = support::RecordingViews;

class LineProfiles;

struct Operation {
    const char *name;
    // Runs the operation and checks what a clean line gives (answers) or that it was reported (garbled).
    std::function<void(LineProfiles &, bool answers)> run;
};

void PrintTo(const Operation &o, std::ostream *os) { *os << o.name; }
const std::vector<Operation> &operations();

class LineProfiles : public ::testing::TestWithParam<std::tuple<Profile, Operation>> {
public:
    LineProfiles() : device(options()) {
        for (int slot = 0; slot < slot_count; ++slot)
            if (initial_size(slot) > 0)
                device.set_slot(slot, pattern(initial_size(slot), slot));
        upload_file = (dir / "sound.bin").string();
        const auto bytes = pattern(upload_size, 99);
        std::ofstream(upload_file, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    static sim::Options options() {
        sim::Options o;
        o.address = device_address;
        o.line_speed = line_speed;
        o.volume = 12;
        o.temperature = 25;
        o.state = 2;
        std::get<0>(GetParam()).set(o);
        return o;
    }

    // The rows the list shows for the slots as the device holds them.
    std::vector<std::string> device_rows() const {
        std::vector<std::string> rows;
        for (int slot = 0; slot < slot_count; ++slot) {
            const auto bytes = device.slot(slot);
            rows.push_back(std::to_string(slot) + " " + (bytes ? std::to_string(bytes->size()) : "Пусто"));
        }
        return rows;
    }

    sim::Device device;
    PanelState state;
    Views views;
    bench::TempFolder folder;
    std::filesystem::path dir = folder.path();
    std::string upload_file;
};

const std::string no_answer = "Устройство не отвечает.";

const std::vector<Operation> &operations() {
    static const std::vector<Operation> rows = {
        {"status_poll",
         [](LineProfiles &t, bool answers) {
             const auto texts = poll_status(t.state);
             ASSERT_TRUE(texts);
             if (answers) {
                 EXPECT_EQ(texts->volume, "Громкость: 12");
                 EXPECT_EQ(texts->temperature, "Температура: 25");
                 EXPECT_EQ(texts->state, "Код состояния: 2");
             } else {
                 EXPECT_EQ(texts->volume + texts->temperature + texts->state, ".........");
             }
         }},
        {"refresh",
         [](LineProfiles &t, bool answers) {
             refresh(t.state, t.views, {});
             if (answers) {
                 EXPECT_EQ(t.views.rows, t.device_rows());
                 EXPECT_TRUE(t.views.texts.empty());
             } else {
                 // The first slot's number never arrives: its row shows no size and the list ends there.
                 EXPECT_EQ(t.views.rows, std::vector<std::string>{"0 ..."});
                 EXPECT_EQ(t.views.texts, std::vector<std::string>{no_answer});
             }
         }},
        {"upload",
         [](LineProfiles &t, bool answers) {
             const UploadResult result = upload(t.state, t.upload_file, upload_slot, t.views, t.views, {});
             if (answers) {
                 EXPECT_EQ(result.end, UploadEnd::finished);
                 EXPECT_EQ(result.verification, Verification::matched);
                 EXPECT_EQ(t.device.slot(upload_slot), pattern(upload_size, 99));
                 EXPECT_EQ(t.views.rows, t.device_rows());
             } else {
                 EXPECT_EQ(result.end, UploadEnd::unresponsive);
                 EXPECT_EQ(t.views.texts.at(0), no_answer);
             }
         }},
        {"play_and_delete",
         [](LineProfiles &t, bool answers) {
             play(t.state, 3);
             const bool deleted = delete_slot(t.state, 2).sent();
             if (deleted)
                 refresh(t.state, t.views, {});
             if (answers) {
                 EXPECT_EQ(t.device.reg(reg_state), 1);
                 EXPECT_TRUE(deleted);
                 EXPECT_FALSE(t.device.slot(2));
                 EXPECT_EQ(t.views.rows, t.device_rows());
             } else {
                 EXPECT_TRUE(t.views.rows.empty());
             }
         }},
        {"settings_save",
         [](LineProfiles &t, bool answers) {
             const SaveOutcome outcome = save(t.state, "51", 3, true);
             EXPECT_TRUE(outcome.sent);
             EXPECT_EQ(t.state.link.slave(), 51);
             if (answers) {
                 EXPECT_EQ(t.device.address(), 51);
                 EXPECT_EQ(t.device.reg(reg_uartspeed), 3);
                 EXPECT_EQ(t.device.reg(reg_masterdev), 1);
                 std::uint16_t volume = 0;
                 EXPECT_TRUE(t.state.link.read_register(reg_volume, volume)); // at the new address
                 EXPECT_EQ(volume, 12);
             }
         }},
    };
    return rows;
}

// Each operation follows the connect, whose first request, a read, is where the link finds an echo.
TEST_P(LineProfiles, OperationHoldsOnTheLine) {
    const auto &[profile, operation] = GetParam();
    const ConnectOutcome connected = connect(state, {device.port(), std::to_string(line_speed), "50"});
    ASSERT_EQ(connected.result, ConnectResult::connected);
    EXPECT_EQ(connected.answered, profile.answers);
    operation.run(*this, profile.answers);
    if (profile.answers) {
        EXPECT_EQ(state.link.failed_requests(), 0u);
    } else {
        EXPECT_GT(state.link.failed_requests(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LineProfiles,
                         ::testing::Combine(::testing::ValuesIn(profiles()), ::testing::ValuesIn(operations())),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "__" + std::get<1>(info.param).name;
                         });

} // namespace
} // namespace tonalit::test
