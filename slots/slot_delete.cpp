#include "slot_delete.h"

namespace tonalit {

DeleteResult delete_and_refresh(PanelState &state, int slot, SlotListView &view, const Pump &pump,
                                const std::function<void(const CommandResult &deleted)> &deleted) {
    DeleteResult result;
    result.deleted = delete_slot(state, slot);
    if (deleted)
        deleted(result.deleted);
    if (result.deleted.sent())
        result.refreshed = refresh(state, view, pump);
    return result;
}

} // namespace tonalit
