#pragma once
// The one launched child, held between requests (child_process.h).

#include "base/priority_mutex.h"
#include "service/hub/process/child_process.h"
#include "service/hub/process/launch.h"
#include "service/hub/process/program_log.h"
#include "service/hub/process/record_store.h"

#include <mutex>
#include <optional>

namespace service::hub::process {

// The process-wide slot, created empty on first use. Its child is reached
// only through its operations, each of which takes the slot's Lock: only
// the slot makes one, so holding one is holding the slot's mutex.
class ChildSlot {
public:
    class Lock {
    public:
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() = default;

    private:
        friend class ChildSlot;
        Lock(base::PriorityMutex& mutex, std::adopt_lock_t) : held_(mutex, std::adopt_lock) {}
        std::lock_guard<base::PriorityMutex> held_;
    };

    ChildSlot(const ChildSlot&) = delete;
    ChildSlot& operator=(const ChildSlot&) = delete;

    // Waits for the slot's lock; it is not re-entrant. A start holds it from
    // the stop of the previous child through the store of the new one.
    [[nodiscard]] static Lock lock();
    // The same for a stop and for the service's end, which have the lock
    // before every lock() that waits: they wait for the one launch under
    // way, never for the starts queued behind it.
    [[nodiscard]] static Lock lock_first();
    // A place before every lock() for stops that wait their turn in a queue
    // (StopsQueued): no start has the lock while it lives.
    [[nodiscard]] static base::PriorityMutex::FirstInLine first_in_line();

    // Empties the slot: ends every process of the child's job with exit code
    // 1, waits without time-out until none is left, ends the capture once it
    // has taken what the processes wrote, forgets the child's record, closes
    // its handles, and logs the processes ended and their exit codes.
    // Failures of the termination (a child that ended by itself) and of the
    // wait are ignored.
    static void stop(Lock& held, StopCause cause);

    // Puts a newly launched child into the empty slot (the stop made under
    // the same lock emptied it) and watches for its end. It cannot fail: a
    // watch that cannot be made for want of memory is left out, and only
    // the event of an end by itself is missing then.
    static void store(Lock& held, ChildProcess child) noexcept;

    // Where launches record their program for the next instance: the
    // installation's key (machine_record_store), a test's own key in tests.
    [[nodiscard]] static const LaunchRecording& recording(Lock& held);

    // At start-up, before any request: the program that an earlier
    // instance recorded in `store`, if it still runs and its launch had
    // finished, becomes the slot's child, and its standard error is read on
    // from the pipe its process kept open. Every outcome but an empty record
    // is logged.
    static void adopt_recorded_program(Lock& held, const RecordStore& store);

    // The service is ending: no launch begins after this. Taking the lock
    // to call it waits for a launch under way to finish or to be undone.
    static void close(Lock& held);
    [[nodiscard]] static bool closed(Lock& held);

private:
    // The tests' view of the slot (test/child_run.h).
    friend struct ChildSlotInspection;

    ChildSlot() = default;
    static ChildSlot& process_wide();
    void hold(ChildProcess child) noexcept;

    base::PriorityMutex mutex_;
    LaunchRecording recording_{machine_record_store()};
    std::optional<ChildProcess> child_;
    bool closed_ = false;
};

}  // namespace service::hub::process
