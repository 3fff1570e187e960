// Every fault of the simulated device and of its line against every operation of the panel, and the bad texts and files
// the operations take below the window. Each cell runs one operation on a faulted device, with a check point at which
// the operator does nothing (the device thread runs one operation at a time), and then checks:
// the operation ended in time and each of its waits within its bound; the operator saw exactly the row's text; no
// request went outside 0..247; nothing else got inside a handshake; and once the fault is gone the next status poll
// shows the device's own values without a reconnect.

#include "commands.h"
#include "connection.h"
#include "control_texts.h"
#include "line_settings.h"
#include "modbus_exception.h"
#include "network_settings.h"
#include "number_text.h"
#include "recording_views.h"
#include "registers.h"
#include "sim_fixture.h"
#include "slot_list.h"
#include "slots_texts.h"
#include "status_poll.h"
#include "temp_file.h"
#include "upload.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace tonalit::test {
namespace {

using Clock = std::chrono::steady_clock;
using Log = std::vector<sim::Request>;

// Every register the panel reads holds a value of its own, so an answer taken for another request shows.
constexpr std::uint16_t volume_value = 0x1111;
constexpr std::uint16_t temperature_value = 0x2222;
constexpr std::uint16_t state_value = 0x3333;
constexpr int device_address = 50;
const char *const device_address_text = "50";
const char *const line_speed_text = "115200";

// The slot sizes the device starts with; slot 5, the upload's target, is empty.
constexpr int upload_slot = 5;
std::size_t initial_slot_size(int slot) {
    return slot == upload_slot ? 0 : 1001 + 1000 * static_cast<std::size_t>(slot);
}

// 600 bytes: chunks of 240, 240 and 120.
constexpr std::uint16_t upload_size = 600;
constexpr int delete_slot_number = 3;

// Short bounds for every wait, so that a silent or stuck device is found in under a second.
constexpr WaitBounds quick = {700ms, 900ms};
// A wait may overrun its bound by the read in progress: a time-out and the draining of a late answer.
constexpr auto wait_overrun = 2s;
// Only catches a hang: the slowest cell (very late answers to the five erase writes) takes about 8 s.
constexpr auto cell_bound = 30s;

std::string joined(const std::vector<std::string> &parts) {
    std::string text;
    for (const auto &part : parts)
        text += (text.empty() ? "" : " | ") + part;
    return text;
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

sim::Options device_options(std::function<void(const sim::Request &)> on_request = {}, int late_ms = 600) {
    sim::Options options;
    options.late_ms = late_ms;
    options.address = device_address;
    options.volume = volume_value;
    options.temperature = temperature_value;
    options.state = state_value;
    options.on_request = std::move(on_request);
    return options;
}

void fill(sim::Device &device) {
    device.set_reg(reg_masterdev, 1);
    for (int slot = 0; slot < slot_count; ++slot)
        if (initial_slot_size(slot) > 0)
            device.set_slot(slot, pattern(initial_slot_size(slot)));
}

// The list's text for a slot as the device now holds it.
std::string device_size_text(const sim::Device &device, int slot) {
    const auto bytes = device.slot(slot);
    return bytes ? std::to_string(bytes->size()) : "Пусто";
}

// What the operator sees of an operation, in order: the dialog's captions and the message boxes as they come
// (and the notes of what the window would show), then the last rate text and the number of rows the list was
// rebuilt with.
class Operator : public support::RecordingViews {
public:
    void note(const std::string &text) { shown.push_back(text); }
    int last_progress() const { return progress.empty() ? 0 : progress.back(); }

    std::string transcript() const {
        std::vector<std::string> parts = shown;
        if (!rate_texts.empty())
            parts.push_back(rate_texts.back());
        if (rebuilds > 0)
            parts.push_back(std::to_string(row_cells.size()) + " rows");
        return joined(parts);
    }
};

std::vector<std::string> status_texts(const std::optional<StatusTexts> &texts) {
    if (!texts)
        return {"no poll"};
    return {texts->volume, texts->temperature, texts->state};
}

std::vector<std::string> status_texts_of(const sim::Device &device) {
    return {"Громкость: " + std::to_string(device.reg(reg_volume)),
            "Температура: " + std::to_string(device.reg(reg_temp)),
            "Код состояния: " + std::to_string(device.reg(reg_state))};
}

using TempDir = bench::TempFolder;

// ---------------------------------------------------------------------------------------------------------
// The matrix

struct FaultRow {
    const char *name;
    sim::Fault fault;
    bool counted = false; // answers the operation's mid-sequence count of requests first
    int busy_polls = 0;
    bool vanishes = false; // the port is gone afterwards: the check after it uses a fresh device
    int late_ms = 600;     // for late: when the answer comes, counted from the request
    // Answers of the faulted stretch still arrive after it: the first request that meets one gets no value
    // (but never that answer's value), and the operation after it works.
    bool answers_outlive_it = false;
    std::function<sim::LineFaults()> line = {}; // a fault of the line instead of the device's
    WaitBounds bounds = quick;
    bool drops_requests = false; // the device's log lacks the requests the line lost
};

// A lost read inside a wait costs its time-out, the drain and the hold of the next answer (about 1.5 s), so a
// line that loses frames needs the real silence bound; the device is never busy, so stuck is not reached.
constexpr WaitBounds lossy_line = {3s, 4s};

sim::LineFaults every_answer(bool sim::LineFaults::*fault) {
    sim::LineFaults line;
    line.*fault = true;
    return line;
}

// Every fifth request is lost on its way in: repeats and commands, reads and writes alike.
sim::LineFaults every_fifth_request_lost() {
    sim::LineFaults line;
    line.pick = [n = 0](const sim::Request &) mutable {
        return ++n % 5 == 0 ? sim::FrameFault::lose_request : sim::FrameFault::none;
    };
    return line;
}

const std::vector<FaultRow> &faults() {
    static const std::vector<FaultRow> rows = {
        {"silent", sim::Fault::silent},
        {"silent_after_n", sim::Fault::silent_after, true},
        {"exception", sim::Fault::exception},
        {"bad_crc", sim::Fault::bad_crc},
        {"late", sim::Fault::late},
        // So late that the answer comes while the next request waits for its own.
        {"very_late", sim::Fault::late, false, 0, false, 1300, true},
        {"busy_3_polls", sim::Fault::none, false, 3},
        {"never_idle", sim::Fault::never_idle},
        {"vanish_after_n", sim::Fault::vanish_after, true, 0, true},
        {"stray_byte", sim::Fault::none, false, 0, false, 600, false,
         [] { return every_answer(&sim::LineFaults::stray_byte); }},
        {"trickle", sim::Fault::none, false, 0, false, 600, false,
         [] { return every_answer(&sim::LineFaults::trickle); }},
        {"duplicate", sim::Fault::none, false, 0, false, 600, true,
         [] { return every_answer(&sim::LineFaults::duplicate); }},
        {"every_fifth_lost", sim::Fault::none, false, 0, false, 600, false, every_fifth_request_lost, lossy_line, true},
    };
    return rows;
}
constexpr std::size_t fault_count = 13;

class FaultMatrix;

// Where the faulted stretch of an operation begins: after the occurrence-th request that matches, or at the
// operation's first request when there is no matcher.
struct FaultPoint {
    std::function<bool(const sim::Request &)> after;
    int occurrence = 1;
};

struct OperationRow {
    const char *name;
    std::function<void(FaultMatrix &)> run;
    FaultPoint point;
    int mid; // requests answered after the fault point by silent_after_n and vanish_after_n
    // What the operator sees, per fault in the order of faults().
    std::array<const char *, fault_count> sees;
    // The faults after which the device no longer answers at the link's address (the link follows a save
    // that the device never received).
    std::vector<std::string> unanswered_after = {};
    bool connects = false; // the operation opens the link itself
};

const std::vector<OperationRow> &operations();

struct Cell {
    std::size_t operation, fault;
};

void PrintTo(const Cell &cell, std::ostream *os);

class FaultMatrix : public ::testing::TestWithParam<Cell> {
public:
    FaultMatrix()
        : operation(operations()[GetParam().operation]), fault(faults()[GetParam().fault]),
          device(std::make_unique<sim::Device>(
              device_options([this](const sim::Request &r) { on_request(r); }, fault.late_ms))),
          upload_file(files.file("sound.bin", pattern(upload_size))) {
        fill(*device);
        state.bounds = {fault.bounds, fault.bounds, fault.bounds, fault.bounds};
    }

    // The device's thread calls this for each request, before it answers.
    void on_request(const sim::Request &request) {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back({Clock::now(), request});
        ++request_count;
        if (arm_countdown > 0 && operation.point.after(request) && --arm_countdown == 0)
            apply_fault();
    }

    void apply_fault() {
        if (fault.line)
            device->set_line_faults(fault.line());
        else if (fault.busy_polls > 0)
            device->set_busy_polls(fault.busy_polls);
        else
            device->set_fault(fault.fault, fault.counted ? operation.mid : 0);
    }

    // The device thread's check point while an operation waits: the operator did nothing meanwhile. Nothing else
    // runs inside an operation, for the device thread runs one at a time.
    Pump pumped() {
        return [] {};
    }

    // The upload's clock: 125 ms a reading, so the summary's rate is exact.
    TickClock fake_clock() {
        return [this] {
            const std::uint32_t now = clock_now;
            clock_now += 125;
            return now;
        };
    }

    void run_refresh_op() { refresh(state, view, pumped()); }

    void run_upload_op() { upload(state, upload_file, upload_slot, view, view, pumped(), fake_clock()); }

    // The window's box for a command whose slot did not reach the device.
    void note_command(const CommandResult &result) {
        if (device_unresponsive(result.outcome))
            view.note(describe(result.outcome, state.link));
    }

    // Per command whose wait runs: the requests until its wait ends are reads of reg_cmd only, and the wait,
    // from its first read to the next request (or the operation's end), keeps to its bound.
    void expect_whole_handshakes(const Log &log, Clock::time_point ended) {
        std::vector<std::pair<Clock::time_point, sim::Request>> timed;
        {
            std::lock_guard<std::mutex> lock(mutex);
            timed = received;
        }
        ASSERT_GE(timed.size(), log.size());
        for (std::size_t i = 0; i < log.size(); ++i) {
            const std::uint16_t code = log[i].values.empty() ? 0 : log[i].values[0];
            if (!(log[i].function == 0x06 && log[i].first_register == reg_cmd && waited(code)))
                continue;
            std::size_t j = i + 1;
            while (j < log.size() && log[j] == read_of(reg_cmd))
                ++j;
            if (j < log.size() && !fault.drops_requests) {
                EXPECT_TRUE(own_next_step(code, log[j]))
                    << "after the code " << code << " (request " << i << "): " << log[j].text();
            }
            if (j == i + 1)
                continue;
            const auto wait_end = j < log.size() ? timed[j].first : ended;
            EXPECT_LE(wait_end - timed[i + 1].first, fault.bounds.stuck + wait_overrun)
                << "the wait after request " << i;
        }
    }

    static sim::Request read_of(int reg, std::uint16_t count = 1) { return {device_address, 0x03, reg, {count}}; }

    static bool waited(std::uint16_t code) {
        return code == cmd_chunk || code == cmd_erase || code == cmd_slot_info || code == cmd_commit;
    }

    // The request that the operation itself sends once the wait after code has ended.
    static bool own_next_step(std::uint16_t code, const sim::Request &next) {
        const bool chunk_data = next.function == 0x10 && next.first_register == reg_data;
        const sim::Request size_high{device_address, 0x06, reg_data, {0}}; // the file is under 64 KiB
        const bool commit_start = next == size_high;
        switch (code) {
        case cmd_slot_info:
            return next == read_of(reg_data, slot_report_registers);
        case cmd_erase:
        case cmd_chunk:
            return chunk_data || commit_start;
        case cmd_commit:
            return next == size_high; // the same write starts the refresh: slot 0
        default:
            return false;
        }
    }

    const OperationRow &operation;
    const FaultRow &fault;
    // What the device's thread records; declared before the device, so they outlive its thread.
    std::mutex mutex;
    std::vector<std::pair<Clock::time_point, sim::Request>> received;
    std::atomic<std::size_t> request_count{0};
    int arm_countdown = 0;

    TempDir files;
    std::unique_ptr<sim::Device> device;
    PanelState state;
    Operator view;
    std::string upload_file;

    std::uint32_t clock_now = 0;
};

const char *const port_gone = "port gone";

void run_connect(FaultMatrix &m) {
    const ConnectOutcome outcome = connect(m.state, {m.device->port(), line_speed_text, device_address_text});
    m.view.note(outcome.result == ConnectResult::connected ? "connected" : "not connected");
    if (outcome.master)
        m.view.note("master ticked");
}

// The mid-sequence counts (mid) are chosen inside each sequence: the poll answers the volume; the refresh
// answers slots 0 and 1 and slot 2's set-up; the commands answer their first write(s); the save answers the
// address write at the old address. An operation of a single request has 0.
const std::vector<OperationRow> &operations() {
    static const char *const nothing = "";
    static const char *const connected = "connected";
    static const char *const master = "connected | master ticked";
    static const char *const poll_ok = "Громкость: 4369 | Температура: 8738 | Код состояния: 13107";
    static const char *const poll_none = "... | ... | ...";
    static const char *const poll_volume = "Громкость: 4369 | ... | ...";
    static const char *const rows_8 = "8 rows";
    static const char *const none_0 = "Устройство не отвечает. | 0 rows";
    // The first slot's number did not arrive: its row shows "...", and no command went.
    static const char *const none_1 = "Устройство не отвечает. | 1 rows";
    // A command whose slot did not arrive: not sent, and the operator told; a delete then has no refresh.
    static const char *const unsent = "Устройство не отвечает.";
    static const char *const none_2 = "Устройство не отвечает. | 2 rows";
    static const char *const erase = "Erase flash... | Устройство не отвечает. | 0c [0 b/s]";
    static const char *const chunk = "Erase flash... | Uploading file... | Устройство не отвечает. | 0c [480 b/s]";
    static const char *const commit = "Erase flash... | Uploading file... | Устройство не отвечает. | 0c [685 b/s]";
    // A device that refuses every request is heard: the box names its exception (4, the simulated device's).
    static const char *const refused_unsent =
        "Устройство не отвечает.\nУстройство отвергло запрос: исключение 4 (отказ устройства).";
    static const char *const refused_1 =
        "Устройство не отвечает.\nУстройство отвергло запрос: исключение 4 (отказ устройства). | 1 rows";
    static const char *const refused_erase = "Erase flash... | Устройство не отвечает.\nУстройство отвергло запрос: "
                                             "исключение 4 (отказ устройства). | 0c [0 b/s]";
    static const char *const refused_chunk =
        "Erase flash... | Uploading file... | Устройство не отвечает.\nУстройство отвергло запрос: исключение 4 (отказ "
        "устройства). | 0c [480 b/s]";
    static const char *const refused_commit =
        "Erase flash... | Uploading file... | Устройство не отвечает.\nУстройство отвергло запрос: исключение 4 (отказ "
        "устройства). | 0c [685 b/s]";
    // A device that answers every poll busy: it is heard, and does not finish the command.
    static const char *const stuck_0 = "Устройство отвечает, но не завершает команду. | 0 rows";
    static const char *const stuck_erase = "Erase flash... | Устройство отвечает, но не завершает команду. | 0c [0 b/s]";
    static const char *const stuck_chunk =
        "Erase flash... | Uploading file... | Устройство отвечает, но не завершает команду. | 0c [480 b/s]";
    static const char *const stuck_commit =
        "Erase flash... | Uploading file... | Устройство отвечает, но не завершает команду. | 0c [685 b/s]";
    static const char *const uploaded = "Erase flash... | Uploading file... | 0c [685 b/s] | 8 rows";
    // A port that vanishes: the link closes itself and says so (the window's box, the CLI's line); what the
    // operation did up to then is told as for a closed connection.
    static const char *const gone = port_gone;
    static const char *const connected_gone = "connected | port gone";
    static const char *const poll_volume_gone = "Громкость: 4369 | ... | ... | port gone";
    static const char *const gone_2 = "port gone | 2 rows";
    static const char *const erase_cut =
        "Erase flash... | Загрузка прервана: соединение закрыто, отправлено 0 из 600 байт. | port gone | 0c [0 b/s]";
    static const char *const chunk_cut = "Erase flash... | Uploading file... | Загрузка прервана: соединение закрыто, "
                                         "отправлено 240 из 600 байт. | port gone | 0c [480 b/s]";
    static const char *const commit_cut = "Erase flash... | Uploading file... | Загрузка прервана: соединение закрыто, "
                                          "отправлено 600 из 600 байт. | port gone | 0c [685 b/s]";
    // A chunk command lost on its way in: the slot is short, and the operator declines to send again.
    static const char *const short_slot =
        "Erase flash... | Uploading file... | Файл загружен не полностью. (Нет) | 0c [685 b/s] | 8 rows";
    static const char *const saved = "net_addr: 51";
    const auto after_nth = [](std::function<bool(const sim::Request &)> match, int n) {
        return FaultPoint{std::move(match), n};
    };
    // clang-format off
    static const std::vector<OperationRow> rows = {
        // name, run, fault point, mid-sequence count,
        // {silent, silent_after_n, exception, bad_crc, late, very_late, busy_3_polls, never_idle, vanish_after_n,
        //  stray_byte, trickle, duplicate, every_fifth_lost}
        {"connect_master_read", run_connect, {}, 0,
         {connected, connected, connected, connected, connected, connected, master, master, connected_gone, master, connected, connected, master}, {}, true},
        {"status_poll", [](FaultMatrix &m) { for (const auto &t : status_texts(poll_status(m.state))) m.view.note(t); }, {}, 1,
         {poll_none, poll_volume, poll_none, poll_none, poll_none, poll_none, poll_ok, poll_ok, poll_volume_gone, poll_ok, poll_none, poll_none, poll_ok}},
        {"refresh", [](FaultMatrix &m) { m.run_refresh_op(); }, {}, 10,
         {none_1, none_2, refused_1, none_1, none_1, none_1, rows_8, stuck_0, gone_2, rows_8, none_1, none_0, rows_8}},
        {"play", [](FaultMatrix &m) { m.note_command(play(m.state, 3)); }, {}, 1,
         {unsent, unsent, refused_unsent, unsent, unsent, unsent, nothing, nothing, gone, nothing, unsent, nothing, nothing}},
        {"stop", [](FaultMatrix &m) { stop(m.state); }, {}, 1,
         {nothing, nothing, nothing, nothing, nothing, nothing, nothing, nothing, gone, nothing, nothing, nothing, nothing}},
        {"delete_and_refresh", [](FaultMatrix &m) {
             const CommandResult deleted = delete_slot(m.state, delete_slot_number);
             m.note_command(deleted);
             if (deleted.sent()) m.run_refresh_op(); }, {}, 2,
         {unsent, none_1, refused_unsent, unsent, unsent, unsent, rows_8, stuck_0, gone, rows_8, unsent, none_0, rows_8}},
        {"release", [](FaultMatrix &m) { release(m.state); }, {}, 0,
         {nothing, nothing, nothing, nothing, nothing, nothing, nothing, nothing, gone, nothing, nothing, nothing, nothing}},
        {"upload_at_erase", [](FaultMatrix &m) { m.run_upload_op(); }, {}, 3,
         {erase, erase, refused_erase, erase, erase, erase, uploaded, stuck_erase, erase_cut, uploaded, erase, erase, short_slot}},
        // The fault begins with the second chunk's byte count, after its data write.
        {"upload_at_chunk", [](FaultMatrix &m) { m.run_upload_op(); },
         after_nth([](const sim::Request &r) { return r.function == 0x10; }, 2), 1,
         {chunk, chunk, refused_chunk, chunk, chunk, chunk, uploaded, stuck_chunk, chunk_cut, uploaded, chunk, chunk, uploaded}},
        // The fault begins with the commit's slot, after the size's low half (the erase has it in register 13).
        {"upload_at_commit", [](FaultMatrix &m) { m.run_upload_op(); },
         after_nth([](const sim::Request &r) { return r == sim::Request{device_address, 0x06, reg_data + 1, {upload_size}}; }, 1), 1,
         {commit, commit, refused_commit, commit, commit, commit, uploaded, stuck_commit, commit_cut, uploaded, commit, commit, uploaded}},
        // A device that never got the address write stays at 50 while the link follows the save to 51.
        {"save", [](FaultMatrix &m) { const SaveOutcome o = save(m.state, "51", 3, true); m.view.note(o.sent ? saved : o.refusal); }, {}, 1,
         {saved, saved, saved, saved, saved, saved, saved, saved, gone, saved, saved, saved, saved}, {"silent", "exception"}},
        {"reset", [](FaultMatrix &m) { reset(m.state); }, {}, 0,
         {nothing, nothing, nothing, nothing, nothing, nothing, nothing, nothing, gone, nothing, nothing, nothing, nothing}},
    };
    // clang-format on
    return rows;
}

void PrintTo(const Cell &cell, std::ostream *os) {
    *os << operations()[cell.operation].name << " × " << faults()[cell.fault].name;
}

TEST_P(FaultMatrix, OperatorSeesTheRowsTextAndThePanelGoesOn) {
    if (!operation.connects) {
        ASSERT_EQ(state.link.open(device->port(), 115200, device_address), OpenResult::opened);
    }
    device->clear_log();
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.clear();
        if (operation.point.after)
            arm_countdown = operation.point.occurrence;
    }
    if (!operation.point.after)
        apply_fault();

    const auto started = Clock::now();
    operation.run(*this);
    // The link's own word that its port vanished, which the window's box and the CLI's line read.
    if (!state.link.is_open() && state.link.last_outcome() == ExchangeOutcome::port_gone)
        view.note(port_gone);
    const auto ended = Clock::now();
    const Log log = device->log();

    EXPECT_LT(ended - started, cell_bound);
    EXPECT_EQ(view.transcript(), operation.sees[GetParam().fault]);
    // A link closed under an upload is told in the upload's own box, with what was sent.
    const bool upload_cut = fault.vanishes && std::string(operation.name).rfind("upload", 0) == 0;
    for (const auto &caption : view.box_captions)
        EXPECT_EQ(caption, upload_cut ? slots_texts::upload_caption : control_texts::error_caption);
    // Rows show their own slot's report, or "..." where it could not be read.
    for (std::size_t i = 0; i < view.row_cells.size(); ++i) {
        const auto &row = view.row_cells[i];
        EXPECT_EQ(row.caption, std::to_string(i));
        const int slot = static_cast<int>(i);
        EXPECT_TRUE(row.size_text == device_size_text(*device, slot) || row.size_text == "...")
            << "row " << i << ": " << row.size_text;
    }
    expect_whole_handshakes(log, ended);

    // The fault clears; the next operation works on the same link (a vanished port: on a fresh device).
    device->set_fault(sim::Fault::none);
    device->set_busy_polls(0);
    device->set_line_faults({});
    sim::Device *target = device.get();
    std::unique_ptr<sim::Device> fresh;
    if (fault.vanishes) {
        fresh = std::make_unique<sim::Device>(device_options());
        fill(*fresh);
        ASSERT_EQ(connect(state, {fresh->port(), line_speed_text, device_address_text}).result,
                  ConnectResult::connected);
        target = fresh.get();
    }
    EXPECT_TRUE(can_start(state));
    const auto &unanswered = operation.unanswered_after;
    const bool answered = std::find(unanswered.begin(), unanswered.end(), fault.name) == unanswered.end();
    // The device's values are read after the poll: a command that it got late has been carried out by then.
    const std::vector<std::string> first = status_texts(poll_status(state));
    const std::vector<std::string> expected =
        answered ? status_texts_of(*target) : std::vector<std::string>{"...", "...", "..."};
    if (fault.answers_outlive_it) {
        ASSERT_EQ(first.size(), expected.size());
        for (std::size_t i = 0; i < first.size(); ++i)
            EXPECT_TRUE(first[i] == expected[i] || first[i] == "...") << first[i];
        EXPECT_EQ(status_texts(poll_status(state)), expected);
    } else {
        EXPECT_EQ(first, expected);
    }

    for (const sim::Device *d : {device.get(), fresh.get()}) {
        if (d == nullptr)
            continue;
        for (const auto &request : d->log())
            EXPECT_TRUE(valid_slave_address(request.address)) << request.text();
    }
}

std::vector<Cell> all_cells() {
    std::vector<Cell> cells;
    for (std::size_t op = 0; op < operations().size(); ++op)
        for (std::size_t f = 0; f < faults().size(); ++f)
            cells.push_back({op, f});
    return cells;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(all_cells()), [](const auto &info) {
    return std::string(operations()[info.param.operation].name) + "__" + faults()[info.param.fault].name;
});

// ---------------------------------------------------------------------------------------------------------
// Bad text in every input, and files that cannot be sent whole. Only what the other suites do not cover.

class BadInput;

enum class LogMatch { exactly, starts_with, contains };

struct InputCase {
    const char *name;
    bool connected;                             // the link is open before the operation
    std::function<std::string(BadInput &)> run; // returns what the operator sees
    std::string sees;
    LogMatch match;
    Log sent;
    int slave_after; // the link's address afterwards; -1: not open
};

void PrintTo(const InputCase &c, std::ostream *os) { *os << c.name; }

// File permission checks as an unprivileged user for its lifetime, also when the tests run as root (whom
// mode 000 would not stop). The file-system uid is per thread, and the upload reads on this one.
class UnprivilegedFileAccess {
public:
    UnprivilegedFileAccess() : previous_(geteuid()) {
        if (previous_ == 0)
            setfsuid(nobody);
    }
    ~UnprivilegedFileAccess() {
        if (previous_ == 0)
            setfsuid(0);
    }
    UnprivilegedFileAccess(const UnprivilegedFileAccess &) = delete;
    UnprivilegedFileAccess &operator=(const UnprivilegedFileAccess &) = delete;

private:
    static constexpr uid_t nobody = 65534;
    uid_t previous_;
};

class BadInput : public SimFixture, public ::testing::WithParamInterface<InputCase> {
public:
    BadInput() : SimFixture(device_options()) {}

    void SetUp() override {
        fill(device);
        state.bounds = {quick, quick, quick, quick};
        if (GetParam().connected)
            SimFixture::SetUp();
    }

    // A conversion error reaches the operator as its message, the way the window's event loop shows it.
    static std::string attempt(const std::function<std::string()> &operation) {
        try {
            return operation();
        } catch (const ConversionError &error) {
            return error.what();
        }
    }

    std::string connect_with(const std::string &speed, const std::string &address) {
        return attempt([&] {
            const ConnectOutcome outcome = connect(state, {device.port(), speed, address});
            switch (outcome.result) {
            case ConnectResult::connected:
                return std::string("connected") + (line_settings(device).speed == B9600 ? " at 9600" : "");
            case ConnectResult::address_refused:
                return outcome.refusal;
            case ConnectResult::setup_failed:
                return std::string("set-up failure");
            case ConnectResult::open_failed:
                return std::string("open failure");
            }
            return std::string();
        });
    }

    std::string save_with(const std::string &address) {
        return attempt([&] {
            const SaveOutcome outcome = save(state, address, 3, true);
            return outcome.sent ? "net_addr: " + address : outcome.refusal;
        });
    }

    std::string upload_with(const std::string &path, std::function<void(int bytes)> on_chunk = {}) {
        std::uint32_t now = 0;
        upload(
            state, path, 3, view, view,
            [&] {
                if (on_chunk && view.last_progress() > 0)
                    on_chunk(view.last_progress());
            },
            [&] { return now += 125; });
        return view.transcript();
    }

    TempDir files;
    Operator view;
};

Log commit_of(int slot, std::uint16_t size) {
    auto w = [](int reg, std::uint16_t value) { return sim::Request{device_address, 0x06, reg, {value}}; };
    return {w(reg_data, 0), w(reg_data + 1, size), w(reg_arg, static_cast<std::uint16_t>(slot)),
            w(reg_cmd, cmd_commit)};
}

sim::Request write_at(int address, int reg, std::uint16_t value) { return {address, 0x06, reg, {value}}; }

std::string not_an_integer(const std::string &text) { return ConversionError(text).what(); }

std::vector<InputCase> input_cases() {
    const Log none;
    const Log master_read = {{device_address, 0x03, reg_masterdev, {1}}};
    const Log refresh_first = {write_at(device_address, reg_data, 0), write_at(device_address, reg_cmd, cmd_slot_info)};
    const std::string unread = "Не могу открыть файл. | 0c [0 b/s] | 8 rows";
    // clang-format off
    return {
        // Connect: the speed is any integer; one the library does not know opens at 9600, 0 gives no context.
        {"connect_speed_negative", false, [](BadInput &f) { return f.connect_with("-9600", "50"); }, "connected at 9600", LogMatch::exactly, master_read, 50},
        {"connect_speed_zero", false, [](BadInput &f) { return f.connect_with("0", "50"); }, "set-up failure", LogMatch::exactly, none, -1},
        {"connect_speed_huge", false, [](BadInput &f) { return f.connect_with("99999999999", "50"); }, not_an_integer("99999999999"), LogMatch::exactly, none, -1},
        {"connect_address_empty", false, [](BadInput &f) { return f.connect_with("115200", ""); }, not_an_integer(""), LogMatch::exactly, none, -1},
        {"connect_address_huge", false, [](BadInput &f) { return f.connect_with("115200", "99999999999"); }, not_an_integer("99999999999"), LogMatch::exactly, none, -1},
        // Save: a text that is not a 32-bit integer sends nothing; "050" is the address 50.
        {"save_address_empty", true, [](BadInput &f) { return f.save_with(""); }, not_an_integer(""), LogMatch::exactly, none, 50},
        {"save_address_huge", true, [](BadInput &f) { return f.save_with("99999999999"); }, not_an_integer("99999999999"), LogMatch::exactly, none, 50},
        {"save_address_050", true, [](BadInput &f) { return f.save_with("050"); }, "net_addr: 050", LogMatch::exactly,
         {write_at(50, reg_addr, 50), write_at(50, reg_uartspeed, 3), write_at(50, reg_masterdev, 1), write_at(50, reg_cmd, cmd_net_save)}, 50},
        // Files: one the user may not read; one deleted while it is sent (its open handle still reads it
        // whole); one cut short while it is sent (the commit keeps the full size, and the device's report
        // tells the operator).
        {"upload_unreadable_file", true, [](BadInput &f) {
             const std::string path = f.files.file("locked.bin", pattern(upload_size));
             ::chmod(f.files.path().c_str(), 0755);
             ::chmod(path.c_str(), 0);
             UnprivilegedFileAccess as_user;
             return f.upload_with(path);
         }, unread, LogMatch::starts_with, refresh_first, 50},
        {"upload_file_deleted_mid_read", true, [](BadInput &f) {
             const std::string path = f.files.file("deleted.bin", pattern(upload_size));
             return f.upload_with(path, [&](int) { ::unlink(path.c_str()); });
         }, "Erase flash... | Uploading file... | 0c [685 b/s] | 8 rows", LogMatch::contains, commit_of(3, upload_size), 50},
        {"upload_file_truncated_mid_read", true, [](BadInput &f) {
             const std::string path = f.files.file("shrinking.bin", pattern(upload_size));
             return f.upload_with(path, [&](int bytes) { if (bytes == chunk_max_bytes) ::truncate(path.c_str(), bytes); });
         }, "Erase flash... | Uploading file... | Файл загружен не полностью. (Нет) | 0c [640 b/s] | 8 rows", LogMatch::contains, commit_of(3, upload_size), 50},
    };
    // clang-format on
}

TEST_P(BadInput, ClearMessageAndNothingItShouldNotChange) {
    const InputCase &c = GetParam();
    device.clear_log();

    const std::string seen = c.run(*this);

    EXPECT_EQ(seen, c.sees);
    const Log log = device.log();
    switch (c.match) {
    case LogMatch::exactly:
        EXPECT_EQ(log, c.sent);
        break;
    case LogMatch::starts_with:
        ASSERT_GE(log.size(), c.sent.size());
        EXPECT_EQ(Log(log.begin(), log.begin() + static_cast<long>(c.sent.size())), c.sent);
        break;
    case LogMatch::contains:
        EXPECT_NE(std::search(log.begin(), log.end(), c.sent.begin(), c.sent.end()), log.end());
        break;
    }
    EXPECT_EQ(state.link.slave(), c.slave_after);
    for (const auto &request : log)
        EXPECT_TRUE(valid_slave_address(request.address)) << request.text();
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInput, ::testing::ValuesIn(input_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace tonalit::test
