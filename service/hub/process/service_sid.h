#pragma once
// The service's own SID, NT SERVICE\<name>. The system gives a service with
// an unrestricted SID type this SID in its token, whatever account it runs
// as, so that an object can grant this service and no other service of the
// same account. It is derived from the name alone, so that an installer can
// grant it before the service exists.

#include "service/hub/process/folder_security.h"

#include <optional>
#include <string_view>
#include <vector>

namespace service::hub::process {

// The name the service is installed under.
inline constexpr wchar_t ServiceName[] = L"KestovaNetHelperService";

// S-1-5-80 followed by the SHA-1 digest of the upper-cased name's UTF-16
// bytes as five little-endian 32-bit numbers; nothing when the digest cannot
// be made.
std::optional<SidBytes> service_sid(std::wstring_view name);

// The accounts trusted with what decides the code that runs as the service
// (the program's folders) and the process it adopts and ends (the record
// key): SYSTEM, Administrators, TrustedInstaller, `service` (the service's
// own SID, empty for none) and `account`, unless that is LocalService or
// NetworkService: every service of such an account runs with its SID, so
// whatever it may change any of them may change.
std::vector<SidBytes> service_trusted_accounts(const SidBytes& account, const SidBytes& service);

// The same for this process: its account and the SID of ServiceName.
std::vector<SidBytes> service_trusted_accounts();

}  // namespace service::hub::process
