#include "recording_views.h"

namespace tonalit::support {

void RecordingViews::event(std::string text) {
    events.push_back(std::move(text));
    if (on_event)
        on_event(events.back());
}

void RecordingViews::set_poll_enabled(bool on) {
    poll_on = on;
    event(on ? "poll on" : "poll off");
}

void RecordingViews::clear_rows() {
    rows.clear();
    row_cells.clear();
    ++rebuilds;
    event("clear");
}

void RecordingViews::add_row(const std::string &caption, const std::string &size_text) {
    rows.push_back(caption + " " + size_text);
    row_cells.push_back({caption, size_text});
    event("row " + caption + " " + size_text);
}

void RecordingViews::show_message(const std::string &text, const std::string &caption) {
    messages.push_back(caption + ": " + text);
    texts.push_back(text);
    box_captions.push_back(caption);
    shown.push_back(text);
    event("message");
}

bool RecordingViews::ask_yes_no(const std::string &text, const std::string &caption) {
    messages.push_back(caption + "? " + text);
    texts.push_back(text);
    box_captions.push_back(caption);
    event("question");
    const bool yes = yes_answers > 0 && yes_answers-- > 0;
    shown.push_back(text + (yes ? " (Да)" : " (Нет)"));
    return yes;
}

void RecordingViews::set_caption(const std::string &caption) {
    captions.push_back(caption);
    shown.push_back(caption);
}

void RecordingViews::set_progress_max(int bytes) { progress_max = bytes; }

void RecordingViews::set_progress(int bytes) { progress.push_back(bytes); }

void RecordingViews::set_rate_text(const std::string &text) { rate_texts.push_back(text); }

void RecordingSearchView::progress(const SearchProgress &p) {
    progress_seen.push_back(p);
    if (on_progress)
        on_progress(p);
}

void RecordingSearchView::found(const FoundDevice &device) {
    found_seen.push_back(device);
    if (on_found)
        on_found(device);
}

} // namespace tonalit::support
