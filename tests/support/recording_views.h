#pragma once
// The one recording fake of the operations' views (the slot list's, the upload's and the device search's), for
// the tests and the benchmarks: what an operation shows, in order, and the answers to its questions.

#include "device_search.h"
#include "slot_list.h"
#include "upload.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tonalit::support {

class RecordingViews : public SlotListView, public UploadView {
public:
    struct Row {
        std::string caption, size_text;
        bool operator==(const Row &other) const { return caption == other.caption && size_text == other.size_text; }
    };

    void set_poll_enabled(bool on) override;
    void clear_rows() override;
    void add_row(const std::string &caption, const std::string &size_text) override;
    // Both views' boxes: "caption: text" in messages, the text alone in texts.
    void show_message(const std::string &text, const std::string &caption) override;
    // Recorded as "caption? text" in messages and the text in texts; answers Да while yes_answers lasts.
    bool ask_yes_no(const std::string &text, const std::string &caption) override;
    void set_caption(const std::string &caption) override;
    void set_progress_max(int bytes) override;
    void set_progress(int bytes) override;
    void set_rate_text(const std::string &text) override;

    // Called with each event as it is recorded ("poll off", "clear", "row 0 Пусто", "message", ...).
    std::function<void(const std::string &event)> on_event;
    int yes_answers = 0;

    bool poll_on = true;
    std::vector<Row> row_cells;
    std::vector<std::string> rows; // "caption size_text"
    int rebuilds = 0;              // clear_rows calls
    std::vector<std::string> messages, texts, box_captions;
    std::vector<std::string> events;
    std::vector<std::string> captions; // the progress dialog's
    // What the operator reads, in the order it came: the dialog's captions, the boxes' texts, and a question's
    // text with the answer given, "… (Нет)".
    std::vector<std::string> shown;
    std::optional<int> progress_max;
    std::vector<int> progress;
    std::vector<std::string> rate_texts;

private:
    void event(std::string text);
};

// The device search's view: every progress report and every device found, each also handed to its callback.
class RecordingSearchView : public SearchView {
public:
    void progress(const SearchProgress &p) override;
    void found(const FoundDevice &device) override;

    std::vector<SearchProgress> progress_seen;
    std::vector<FoundDevice> found_seen;
    std::function<void(const SearchProgress &)> on_progress;
    std::function<void(const FoundDevice &)> on_found;
};

} // namespace tonalit::support
