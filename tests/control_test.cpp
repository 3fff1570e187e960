// The playback and remote-control commands, judged by the simulated device's request log.

#include "commands.h"
#include "connection.h"
#include "registers.h"
#include "sim_fixture.h"

#include <functional>
#include <ostream>
#include <string>

namespace tonalit::test {
namespace {

using Command = std::function<void(PanelState &)>;

struct CommandCase {
    const char *name;
    Command run;
    std::vector<sim::Request> sent; // with the fixture's address 50
    // On a device that answers too late: the slot's write goes three times, the others once; a command whose
    // slot did not arrive is not sent.
    std::vector<sim::Request> sent_unanswered;
};

void PrintTo(const CommandCase &c, std::ostream *os) { *os << c.name; }

class Commands : public SimFixture, public ::testing::WithParamInterface<CommandCase> {
public:
    static std::vector<CommandCase> cases() {
        return {
            {"play_slot_3",
             [](PanelState &s) { play(s, 3); },
             {write(5, 1), write(10, 3), write(2, 3)},
             {write(5, 1), write(10, 3), write(10, 3), write(10, 3)}},
            {"play_slot_0",
             [](PanelState &s) { play(s, 0); },
             {write(5, 1), write(10, 0), write(2, 3)},
             {write(5, 1), write(10, 0), write(10, 0), write(10, 0)}},
            {"stop", [](PanelState &s) { stop(s); }, {write(5, 1), write(2, 4)}, {write(5, 1), write(2, 4)}},
            {"delete_slot_7",
             [](PanelState &s) { delete_slot(s, 7); },
             {write(5, 1), write(10, 7), write(2, 5)},
             {write(5, 1), write(10, 7), write(10, 7), write(10, 7)}},
            {"release", [](PanelState &s) { release(s); }, {write(5, 0)}, {write(5, 0)}},
        };
    }
};

TEST_P(Commands, SendExactlyTheirWrites) {
    GetParam().run(state);
    EXPECT_EQ(take_log(), GetParam().sent);
}

// Only the slot's write, which the device can take twice, is sent again; a claim that is not answered in time
// does not keep the slot's write from going out, a slot that did not arrive keeps the command code back.
TEST_P(Commands, UnansweredWrites) {
    device.set_fault(sim::Fault::late);
    GetParam().run(state);
    EXPECT_EQ(take_log(), GetParam().sent_unanswered);
}

INSTANTIATE_TEST_SUITE_P(All, Commands, ::testing::ValuesIn(Commands::cases()),
                         [](const auto &info) { return std::string(info.param.name); });

class CommandGuards : public SimFixture {
protected:
    // Runs every command with the slot given and expects the device to have received nothing.
    void expect_nothing_sent(int slot) {
        EXPECT_FALSE(play(state, slot).started);
        stop(state);
        EXPECT_FALSE(delete_slot(state, slot).started);
        release(state);
        EXPECT_TRUE(take_log().empty());
    }
};

TEST_F(CommandGuards, NothingWithoutALink) {
    state.link.close();
    expect_nothing_sent(3);
}

TEST_F(CommandGuards, PlayAndDeleteNeedASlot) {
    for (int slot : {-1, slot_count}) {
        SCOPED_TRACE(slot);
        EXPECT_FALSE(play(state, slot).started);
        EXPECT_FALSE(delete_slot(state, slot).started);
        EXPECT_TRUE(take_log().empty());
    }
}

// The device's parameter window still holds slot 4 when the slot of "delete 2" is lost three times on the
// line: the delete code would delete slot 4, so it is not sent, and the caller learns the device is silent.
TEST_F(CommandGuards, ACommandWhoseSlotIsLostIsNotSent) {
    device.set_slot(2, {1, 2});
    device.set_slot(4, {4, 4});
    device.set_reg(reg_data, 4);
    sim::LineFaults faults;
    faults.pick = [](const sim::Request &r) {
        return r == write(reg_data, 2) ? sim::FrameFault::lose_request : sim::FrameFault::none;
    };
    device.set_line_faults(faults);
    for (const auto &command : {delete_slot, play}) {
        const CommandResult result = command(state, 2);
        EXPECT_TRUE(result.started);
        EXPECT_EQ(result.outcome, WaitOutcome::silent);
        EXPECT_FALSE(result.sent());
        EXPECT_EQ(take_log(), std::vector<sim::Request>{write(5, 1)}); // the three slot writes never reached it
    }
    EXPECT_TRUE(device.slot(4).has_value());
    EXPECT_TRUE(device.slot(2).has_value());
    EXPECT_EQ(device.reg(reg_state), 0);
}

// A pseudo-terminal has no RS-485 mode, as most USB adapters have none: asked for, the connect goes on and
// says so once; not asked for, nothing is tried and nothing is said.
TEST(Rs485Mode, RefusedOnAPtyTheConnectGoesOnAndSaysSo) {
    sim::Device device;
    device.set_reg(reg_masterdev, 1);
    PanelState state;
    ConnectRequest request{device.port(), "115200", "50"};
    ConnectOutcome outcome = connect(state, request);
    EXPECT_EQ(outcome.rs485, Rs485State::off);
    EXPECT_EQ(rs485_notice(outcome), "");

    request.rs485 = {true, 2, 3};
    outcome = connect(state, request);
    EXPECT_EQ(outcome.result, ConnectResult::connected);
    EXPECT_TRUE(outcome.answered);
    EXPECT_TRUE(outcome.master);
    EXPECT_EQ(outcome.rs485, Rs485State::unsupported);
    EXPECT_EQ(rs485_notice(outcome), "У порта нет режима RS-485: его драйвер этот режим не поддерживает (так у "
                                     "большинства USB-адаптеров, они переключают направление сами). Соединение "
                                     "установлено без него.");
    std::uint16_t volume = 0;
    EXPECT_TRUE(state.link.read_register(reg_volume, volume));
    disconnect(state);
}

} // namespace
} // namespace tonalit::test
