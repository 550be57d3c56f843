#pragma once
// The event source of every event the service writes to the Application
// log: its fatal reports and the program's lifetime. It is the service's
// name, which the installer registers with the service executable as its
// message file (service_events.mc).

namespace service::hub {

inline constexpr wchar_t EventSource[] = L"KestovaNetHelperService";

}  // namespace service::hub
