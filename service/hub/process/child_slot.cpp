#include "service/hub/process/child_slot.h"

#include "service/hub/fatal.h"
#include "win/process.h"

#include <utility>

namespace service::hub::process {
namespace {

void require_held(const SlotLock& held) {
    if (!held.owns_lock() || held.mutex() != &child_slot().mutex) {
        fatal("child slot used without its lock");
    }
}

void end_child(ChildProcess child) {
    if (!end_job(child.job)) {
        // Outcome ignored: a stop ends what it can and never fails.
        static_cast<void>(win::terminate_and_wait(child.process.get(), 1));
    }
    // The program's processes are gone, and what they wrote is in the pipe.
    stop_capture(child.capture);
    // `child` goes out of scope here and closes every handle it holds.
}

}  // namespace

ChildSlot& child_slot() {
    static ChildSlot slot;
    return slot;
}

SlotLock lock_child_slot() { return SlotLock(child_slot().mutex); }

void stop_child() {
    SlotLock held = lock_child_slot();
    stop_child(held);
}

void stop_child(SlotLock& held) {
    require_held(held);
    std::optional<ChildProcess> child = std::exchange(child_slot().child, std::nullopt);
    if (child) end_child(std::move(*child));
}

void store_child(SlotLock& held, ChildProcess child) {
    require_held(held);
    // `start` stops the previous child under the same lock, so the slot is
    // empty here; should it not be, the child found is ended rather than
    // left running with nobody holding it.
    stop_child(held);
    child_slot().child = std::move(child);
}

win::OwnedHandle stored_child_process() {
    SlotLock held = lock_child_slot();
    const auto& child = child_slot().child;
    if (!child) return {};
    win::OwnedHandle duplicate;
    if (!DuplicateHandle(GetCurrentProcess(), child->process.get(), GetCurrentProcess(), duplicate.put(),
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0)) {
        return {};
    }
    return duplicate;
}

}  // namespace service::hub::process
