// The slot list refresh against the simulated device: the request sequence per slot, the decode of the
// reports, the status poll around it, and how it ends on a silent, stuck or disconnected device.

#include "commands.h"
#include "recording_views.h"
#include "registers.h"
#include "sim_fixture.h"
#include "slot_list.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>

using namespace std::chrono_literals;

namespace tonalit::test {
namespace {

using RecordingView = support::RecordingViews;

class SlotList : public SimFixture {
protected:
    // The refresh with a pump that records itself and then runs on_pump, if set.
    RefreshResult run() {
        return refresh(state, view, [this] {
            view.events.push_back("pump");
            if (on_pump)
                on_pump();
        });
    }

    // The requests of one slot on a device that reports idle at the first poll.
    static std::vector<sim::Request> slot_requests(int slot) {
        return {write(reg_data, slot), write(reg_cmd, cmd_slot_info), read(reg_cmd), read(reg_data, 4)};
    }

    bool last_request_is_busy_poll() const {
        const auto log = device.log();
        return !log.empty() && log.back() == read(reg_cmd);
    }

    RecordingView view;
    std::function<void()> on_pump;
};

struct DecodeCase {
    std::array<std::uint16_t, 4> report;
    const char *text;
    std::uint32_t size;
};

TEST_F(SlotList, RowsShowEachSlotsReportInSlotOrder) {
    const DecodeCase cases[slot_count] = {
        {{0xFFFF, 0xFFFF, 0, 0}, "Пусто", 0xFFFFFFFF},
        {{0xFFFF, 0x0000, 0, 0}, "65535", 65535},
        {{0x1234, 0x0001, 0, 0}, "70196", 70196},
        {{0x0000, 0x0001, 0, 0}, "65536", 65536},
        {{0xFFFE, 0xFFFF, 0, 0}, "4294967294", 4294967294u},
        {{0, 0, 0, 0}, "0", 0},
        {{0x0010, 0x0000, 0xFFFF, 0xFFFF}, "16", 16},
        {{0xFFFF, 0xFFFF, 0x1234, 0x5678}, "Пусто", 0xFFFFFFFF},
    };
    for (int slot = 0; slot < slot_count; ++slot)
        device.set_slot_report(slot, cases[slot].report);

    const RefreshResult result = run();

    EXPECT_TRUE(result.ran);
    EXPECT_EQ(result.outcome, WaitOutcome::idle);
    ASSERT_EQ(view.row_cells.size(), static_cast<std::size_t>(slot_count));
    for (int slot = 0; slot < slot_count; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(view.row_cells[slot], (RecordingView::Row{std::to_string(slot), cases[slot].text}));
        EXPECT_EQ(result.sizes[slot], cases[slot].size);
    }
    EXPECT_TRUE(view.messages.empty());
}

// On a device that is idle at once: per slot exactly one poll of reg_cmd before the report, one row and
// one pump per row, all with the status poll off.
TEST_F(SlotList, OnePollPerSlotWithTheStatusPollOff) {
    run();

    std::vector<sim::Request> expected_log;
    std::vector<std::string> expected_events = {"poll off", "clear"};
    for (int slot = 0; slot < slot_count; ++slot) {
        for (const auto &request : slot_requests(slot))
            expected_log.push_back(request);
        for (const char *event : {"pump", "row", "pump"})
            expected_events.push_back(event);
    }
    expected_events.push_back("poll on");
    // Rows carry their texts; compare only their kind here.
    for (auto &event : view.events)
        if (event.rfind("row ", 0) == 0)
            event = "row";
    EXPECT_EQ(take_log(), expected_log);
    EXPECT_EQ(view.events, expected_events);
}

TEST_F(SlotList, NothingWithoutALinkAndTheRowsStay) {
    run();
    view.events.clear();
    state.link.close();
    take_log();

    EXPECT_FALSE(run().ran);
    EXPECT_EQ(view.row_cells.size(), static_cast<std::size_t>(slot_count));
    EXPECT_TRUE(view.events.empty());
    EXPECT_TRUE(take_log().empty());
}

TEST_F(SlotList, DeleteRunsStraightIntoTheRefresh) {
    ASSERT_TRUE(delete_slot(state, 7).sent());
    run();

    std::vector<sim::Request> expected = {write(5, 1), write(10, 7), write(2, 5)};
    for (int slot = 0; slot < slot_count; ++slot)
        for (const auto &request : slot_requests(slot))
            expected.push_back(request);
    EXPECT_EQ(take_log(), expected);
    EXPECT_EQ(view.row_cells[7].size_text, "Пусто");
}

// A report that could not be read shows "...", never the previous slot's size.
TEST_F(SlotList, AnUnreadReportShowsDots) {
    device.set_slot_report(1, {0x1234, 0x0001, 0, 0});
    on_pump = [this] {
        if (view.row_cells.size() == 2 && last_request_is_busy_poll())
            device.set_fault(sim::Fault::exception); // slot 2's report read gets an exception answer
        else
            device.set_fault(sim::Fault::none);
    };

    const RefreshResult result = run();

    ASSERT_EQ(view.row_cells.size(), static_cast<std::size_t>(slot_count));
    EXPECT_EQ(view.row_cells[1].size_text, "70196");
    EXPECT_EQ(view.row_cells[2].size_text, "...");
    EXPECT_EQ(result.sizes[1], 70196u);
    EXPECT_FALSE(result.sizes[2].has_value());
    EXPECT_EQ(view.row_cells[3].size_text, "Пусто");
    EXPECT_EQ(result.outcome, WaitOutcome::idle);
}

// Cancel during one slot's wait ends that wait only: its report is still read, and the next slots go on. The
// device puts a report in place only when its command is done, so what the read finds is not that slot's.
TEST_F(SlotList, AStopEndsOnlyThatSlotsWait) {
    device.set_busy_polls(2);
    device.set_fault(sim::Fault::late_report);
    device.set_slot(1, {1, 2, 3});
    bool raised = false;
    on_pump = [&] {
        if (!raised && view.row_cells.size() == 2 && last_request_is_busy_poll()) {
            state.stop_requested = true;
            raised = true;
        }
    };

    const RefreshResult result = run();

    EXPECT_TRUE(raised);
    EXPECT_EQ(result.outcome, WaitOutcome::idle);
    EXPECT_TRUE(result.stopped);
    ASSERT_EQ(view.row_cells.size(), static_cast<std::size_t>(slot_count));
    // The report read after the stopped wait is not the slot's size.
    EXPECT_EQ(view.row_cells[1].size_text, "3");
    EXPECT_EQ(view.row_cells[2].size_text, "...");
    EXPECT_FALSE(result.sizes[2].has_value());
    EXPECT_EQ(view.row_cells[3].size_text, "Пусто");
    const auto log = take_log();
    const auto slot2 = std::find(log.begin(), log.end(), write(reg_data, 2));
    ASSERT_NE(slot2, log.end());
    EXPECT_EQ(std::vector<sim::Request>(slot2, slot2 + 5),
              (std::vector<sim::Request>{write(reg_data, 2), write(reg_cmd, cmd_slot_info), read(reg_cmd),
                                         read(reg_data, 4), write(reg_data, 3)}));
    // The later slots wait for idle again.
    const auto slot3 = slot2 + 4;
    EXPECT_EQ(std::count(slot3, log.end(), read(reg_cmd)), 5 * 3);
}

// A slot whose command write went unanswered shows "...": the window registers may still hold the previous
// slot's report. A lost slot-number write is sent again, so that slot still shows its size; one that stays
// unanswered keeps the command back (UnresponsiveDevice).
struct LostWriteCase {
    const char *name;
    int reg; // the write that the line loses or garbles
    std::uint16_t value;
    sim::FrameFault fault;
    int times;
    const char *slot_two; // the row of slot 2, which holds 3003 bytes; slot 1 holds 2
};

void PrintTo(const LostWriteCase &c, std::ostream *os) { *os << c.name; }

class LostWrite : public SlotList, public ::testing::WithParamInterface<LostWriteCase> {};

TEST_P(LostWrite, RowOfThatSlotIsTrustedOnlyAfterBothWrites) {
    const LostWriteCase &c = GetParam();
    device.set_slot(1, std::vector<std::uint8_t>(2, 1));
    device.set_slot(2, std::vector<std::uint8_t>(3003, 2));
    // The command write of slot 2 is the third of its kind; the slot's number is unique to slot 2.
    const int from = c.reg == reg_cmd ? 3 : 1;
    device.set_line_faults(fault_on(is(write(c.reg, c.value)), c.fault, from, c.times));

    const RefreshResult result = run();

    ASSERT_EQ(view.row_cells.size(), std::size_t(slot_count));
    EXPECT_EQ(view.row_cells[1].size_text, "2");
    EXPECT_EQ(view.row_cells[2].size_text, c.slot_two);
    EXPECT_EQ(result.sizes[2].has_value(), std::string(c.slot_two) != "...");
    EXPECT_EQ(view.row_cells[3].size_text, "Пусто");
    EXPECT_TRUE(view.messages.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LostWrite,
    ::testing::Values(LostWriteCase{"slot_number_lost_once", reg_data, 2, sim::FrameFault::lose_request, 1, "3003"},
                      LostWriteCase{"command_lost", reg_cmd, cmd_slot_info, sim::FrameFault::lose_request, 1, "..."},
                      LostWriteCase{"command_answer_garbled", reg_cmd, cmd_slot_info, sim::FrameFault::garble_answer, 1,
                                    "..."}),
    [](const auto &info) { return std::string(info.param.name); });

struct UnresponsiveCase {
    const char *name;
    sim::Fault fault;
    WaitOutcome outcome;
    std::size_t slot_writes; // the slot number's write goes again when it is not answered
    bool command_sent;       // only after an answered slot number
    const char *message;
};

void PrintTo(const UnresponsiveCase &c, std::ostream *os) { *os << c.name; }

class UnresponsiveDevice : public SlotList, public ::testing::WithParamInterface<UnresponsiveCase> {};

// The device fails after three rows: the refresh tells the operator once, keeps those rows, sends no
// further request after the failed wait and switches the status poll back on. The command is sent once, and
// only when the slot's number was answered; else that slot's row shows "..." and nothing follows.
TEST_P(UnresponsiveDevice, EndsTheRefreshWithOneMessage) {
    state.bounds.slot_report = quick_bounds();
    std::size_t log_before_fault = 0;
    on_pump = [&] {
        if (log_before_fault == 0 && view.row_cells.size() == 3) {
            log_before_fault = device.log().size();
            device.set_fault(GetParam().fault);
        }
    };

    const auto started = std::chrono::steady_clock::now();
    const RefreshResult result = run();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    EXPECT_EQ(result.outcome, GetParam().outcome);
    ASSERT_EQ(view.row_cells.size(), GetParam().command_sent ? 3u : 4u);
    if (!GetParam().command_sent) {
        EXPECT_EQ(view.row_cells[3].size_text, "...");
    }
    EXPECT_EQ(view.messages, std::vector<std::string>{std::string("Ошибка: ") + GetParam().message});
    EXPECT_EQ(view.events.back(), "poll on");
    const auto log = take_log();
    const std::size_t writes = GetParam().slot_writes;
    ASSERT_GE(log.size(), log_before_fault + writes);
    for (std::size_t i = 0; i < writes; ++i)
        EXPECT_EQ(log[log_before_fault + i], write(reg_data, 3));
    if (!GetParam().command_sent) {
        EXPECT_EQ(log.size(), log_before_fault + writes);
        return;
    }
    ASSERT_GE(log.size(), log_before_fault + writes + 2);
    EXPECT_EQ(log[log_before_fault + writes], write(reg_cmd, cmd_slot_info));
    for (std::size_t i = log_before_fault + writes + 1; i < log.size(); ++i)
        EXPECT_EQ(log[i], read(reg_cmd)) << "request " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UnresponsiveDevice,
    ::testing::Values(UnresponsiveCase{"silent", sim::Fault::silent, WaitOutcome::silent, 3, false,
                                       "Устройство не отвечает."},
                      // A device that refuses every read is heard: the box names what it answers.
                      UnresponsiveCase{"exceptions", sim::Fault::exception, WaitOutcome::silent, 1, false,
                                       "Устройство не отвечает.\nУстройство отвергло запрос: исключение 4 (отказ "
                                       "устройства)."},
                      UnresponsiveCase{"never_idle", sim::Fault::never_idle, WaitOutcome::stuck, 1, true,
                                       "Устройство отвечает, но не завершает команду."}),
    [](const auto &info) { return std::string(info.param.name); });

// A disconnect handled in a pump ends the refresh quietly, with no request after it. The pumps run, per
// slot, once after its poll of reg_cmd and once after its row.
class DisconnectInPump : public SlotList, public ::testing::WithParamInterface<int> {};

TEST_P(DisconnectInPump, EndsQuietlyWithNoFurtherRequest) {
    const int close_at_pump = GetParam();
    int pumps = 0;
    std::size_t log_at_close = 0;
    on_pump = [&] {
        if (++pumps == close_at_pump) {
            state.link.close();
            log_at_close = device.log().size();
        }
    };

    const RefreshResult result = run();

    EXPECT_EQ(result.outcome, WaitOutcome::closed);
    EXPECT_EQ(device.log().size(), log_at_close);
    EXPECT_EQ(view.row_cells.size(), static_cast<std::size_t>(close_at_pump / 2));
    EXPECT_TRUE(view.messages.empty());
    EXPECT_EQ(view.events.back(), "poll on");
}

INSTANTIATE_TEST_SUITE_P(Pumps, DisconnectInPump, ::testing::Values(1, 3, 4, 15));

} // namespace
} // namespace tonalit::test
