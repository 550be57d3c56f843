#pragma once
// Where an instance of the service leaves the record of the program it
// leaves running (adoption.h): a registry key, in the 64-bit view. The
// installation's record lies under HKEY_LOCAL_MACHINE; a test hands the
// launch a key of its own, so that it never overwrites the record of an
// installed service.

#include <windows.h>

#include <string>

namespace service::hub::process {

struct RecordStore {
    HKEY root = HKEY_LOCAL_MACHINE;
    std::wstring path;
};

// HKEY_LOCAL_MACHINE\<MachineRecordKeyPath>. Not under the service's own
// key: an upgrade of the package deletes and re-creates the service, and
// DeleteService removes the service's key with its subkeys. The package
// makes this key, with the security the record needs, and never removes it.
inline constexpr wchar_t MachineRecordKeyPath[] = L"SOFTWARE\\Kestova\\KestovaNetHelperService\\Program";

inline RecordStore machine_record_store() { return RecordStore{HKEY_LOCAL_MACHINE, MachineRecordKeyPath}; }

}  // namespace service::hub::process
