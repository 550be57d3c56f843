#pragma once
// Finding the program again after the service has ended: the record that an
// instance leaves of its running program, and its adoption by the next
// instance.
//
// A kernel object's name leaves the namespace when its last handle closes,
// so a named job could not be found again once the instance that held it
// had gone, and any account could create an object of that name first. The
// record instead points into the program itself: the program's first
// process holds a duplicate of the job's handle (only the rights a stop
// needs), and a registry key that only SYSTEM, Administrators and the
// service itself can change names that process by its id and creation time
// and the duplicate by its value.
//
// The program's first process holds the read end of its standard error
// pipe the same way, so that the pipe outlives the instance: the program's
// writes never fail because the service ended (a full pipe makes them wait
// for the next instance), and the next instance reads on from the pipe.
//
// A launch writes the record before the child is resumed and marks it
// adoptable only once the child runs and may outlive the service. The
// duplicate keeps the job open, so the job's kill-on-close no longer ends a
// child whose instance ends in between: the next instance ends such a child
// instead of adopting it.

#include "service/hub/process/child_process.h"
#include "service/hub/process/folder_security.h"
#include "service/hub/process/job.h"
#include "service/hub/process/record_store.h"
#include "base/result.h"

#include <string>
#include <variant>
#include <vector>

namespace service::hub::process {

inline constexpr wchar_t RecordProcessIdValue[] = L"ProcessId";        // REG_DWORD
inline constexpr wchar_t RecordCreationTimeValue[] = L"CreationTime";  // REG_QWORD, a FILETIME
inline constexpr wchar_t RecordJobHandleValue[] = L"JobHandle";        // REG_QWORD, a handle value in that process
inline constexpr wchar_t RecordErrorPipeValue[] = L"ErrorPipeHandle";  // REG_QWORD, the pipe's read end in that process
inline constexpr wchar_t RecordAccountValue[] = L"Account";            // REG_BINARY, the recording instance's SID
inline constexpr wchar_t RecordAdoptableValue[] = L"Adoptable";        // REG_DWORD 1, once the launch has finished

// What a stop asks of the job: its processes (the list and the accounting,
// IsProcessInJob) and their end. The placed duplicate has these rights, and
// an adopted job's handle has exactly these.
inline constexpr DWORD RecordedJobRights = JOB_OBJECT_QUERY | JOB_OBJECT_TERMINATE;

// The handles that the record names in the child's process: a duplicate of
// the job's handle (RecordedJobRights) and one of its standard error pipe's
// read end (the service end's rights). Neither is inheritable.
struct PlacedHandles {
    HANDLE job = nullptr;
    HANDLE error_pipe = nullptr;
};

// The record of a launch is made in three steps while the child is still
// suspended, each failure told as the text of a warning event: the record
// names the child (its id, creation time and the service's account), not
// yet adoptable; the handles are placed in the child; their values are
// added to the record. An instance that ends between the steps leaves a
// record that the next instance follows to end the child: until the values
// are recorded, the child has run none of its code and ends by itself.
// A failed step leaves nothing recorded (forget_adoption_record) and
// nothing placed (take_back_handles).
base::Status<std::string> record_child(const RecordStore& store, const ChildProcess& child);
base::Result<PlacedHandles, std::string> place_handles(const ChildProcess& child);
base::Status<std::string> record_placed_handles(const RecordStore& store, const PlacedHandles& placed);

// Marks the record as adoptable: the child runs and outlives the service.
base::Status<std::string> mark_adoptable(const RecordStore& store);

// Closes the duplicates placed in `child`'s process (DUPLICATE_CLOSE_SOURCE),
// so that the job's kill-on-close applies again once the service's own
// handle closes, and the pipe breaks when the service's read end closes.
void take_back_handles(const ChildProcess& child, const PlacedHandles& placed);

// Removes the record, if there is one: the program it named has been stopped.
void forget_adoption_record(const RecordStore& store);

// What the record led to.
struct NothingRecorded {};
// The recorded program has ended; the record is forgotten.
struct RecordedProgramEnded {
    DWORD process_id = 0;
};
// The record proved not to name a program of this service (another creation
// time, a handle that is no job, a job the process is not in, a handle
// without the rights a stop needs); it is forgotten.
struct RecordMismatch {
    std::string why;  // for the warning event
};
// The record could not be followed for now, or may not be trusted (a key
// that cannot be opened or that others may change, a process that cannot be
// opened, another account's record); it is kept, and nothing is adopted.
struct RecordKept {
    std::string why;
};
// The recorded child's launch never finished (it was never marked
// adoptable): the child and its job were ended, and the record forgotten.
struct UnfinishedLaunchEnded {
    DWORD process_id = 0;
    std::vector<ProcessExit> exits;
};
using RecordedProgram =
    std::variant<NothingRecorded, RecordedProgramEnded, RecordMismatch, RecordKept, UnfinishedLaunchEnded, ChildProcess>;

// Follows the record: the process it names, if that process was created at
// the recorded time, and the job its recorded handle opens, if that process
// is in the job and the job still holds a process. The adopted child's
// `stderr_pipe` is the read end its process holds, when the record names
// one that is a pipe's (a record of an earlier version names none: that
// program's output is not read). An adopted child's record stays, so that
// the instance after this one finds the program the same way.
RecordedProgram find_recorded_program(const RecordStore& store);

}  // namespace service::hub::process
