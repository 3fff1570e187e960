#pragma once
// "Удалить": the delete of a slot's file and the refresh that follows it, the one sequence the window and
// tonalit-cli both run.

#include "commands.h"
#include "slot_list.h"

#include <functional>
#include <optional>

namespace tonalit {

struct DeleteResult {
    CommandResult deleted;
    std::optional<RefreshResult> refreshed; // when the delete was sent
};

// Deletes the file of a slot (0..7) and, when the delete was sent, refreshes the list at once, with no wait in
// between; a delete whose slot did not reach the device was not sent, and nothing follows. deleted runs after
// the delete with its result, before any refresh (where the window shows its box).
DeleteResult delete_and_refresh(PanelState &state, int slot, SlotListView &view, const Pump &pump,
                                const std::function<void(const CommandResult &deleted)> &deleted = {});

} // namespace tonalit
