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
// needs), and the registry key below, which only SYSTEM and Administrators
// can change, names that process by its id and creation time and the
// duplicate by its value.

#include "service/hub/process/child_slot.h"
#include "win/result.h"

#include <string>
#include <variant>

namespace service::hub::process {

// HKEY_LOCAL_MACHINE\<RecordKeyPath>, in the 64-bit view. Not under the
// service's own key: an upgrade of the package deletes and re-creates the
// service, and DeleteService removes the service's key with its subkeys.
inline constexpr wchar_t RecordKeyPath[] = L"SOFTWARE\\Kestova\\KestovaNetHelperService\\Program";
inline constexpr wchar_t RecordProcessIdValue[] = L"ProcessId";        // REG_DWORD
inline constexpr wchar_t RecordCreationTimeValue[] = L"CreationTime";  // REG_QWORD, a FILETIME
inline constexpr wchar_t RecordJobHandleValue[] = L"JobHandle";        // REG_QWORD, a handle value in that process

// Places the job's duplicate in `child`'s first process and writes the
// record naming it. The child is left as it is when this fails.
win::Status record_for_adoption(const ChildProcess& child);

// Removes the record, if there is one: the program it named has been stopped.
void forget_adoption_record();

// What the record led to.
struct NothingRecorded {};
struct RecordedProgramEnded {
    DWORD process_id = 0;
};
struct RecordMismatch {
    std::string why;  // for the warning event
};
using RecordedProgram = std::variant<NothingRecorded, RecordedProgramEnded, RecordMismatch, ChildProcess>;

// Follows the record: the process it names, if that process was created at
// the recorded time, and the job its recorded handle opens, if that process
// is in the job and the job still holds a process. The record stays, so that
// the instance after this one finds the program the same way.
RecordedProgram find_recorded_program();

}  // namespace service::hub::process
