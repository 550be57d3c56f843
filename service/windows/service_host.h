#pragma once
// The service host: the service table handed to the dispatcher, the service
// main function with its runtime, the service body, and the control handler.

#include "base/result.h"
#include "win/result.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <variant>

namespace service::windows {

inline constexpr std::string_view ServiceName = "KestovaNetHelperService";

// Why the dispatcher could not be started: one of two forms, each rendered
// its own way (render_start_failure).
struct NameHasNul {
    std::string_view argument;  // which argument held the NUL
};
using StartFailure = std::variant<NameHasNul, win::Failure>;

// The service name as the NUL-terminated UTF-16 text the service calls take.
base::Result<std::wstring, StartFailure> service_name_wide();

// Hands the one-entry service table to StartServiceCtrlDispatcherW and stays
// there for the life of the process. When the dispatcher returns success (the
// service reported stopped) the process ends with exit code 0 without any
// cleanup; when it could not be started, returns 1 after one "Error: " line
// on standard error.
int run_service_dispatcher() noexcept;

// The text after "Error: " for a start failure. A failed call is told by its
// code, the code's category and the system's message; its name is for
// diagnostics (win::describe).
std::string render_start_failure(const StartFailure& failure);

// The HandlerEx callback: stop reports SERVICE_STOP_PENDING through the
// status handle that `context` holds and returns NO_ERROR; SERVICE_STOPPED
// follows from a thread of its own once the stop has been answered, upon which the
// process ends with exit code 0 (at once, if there is no handle to report
// through); interrogate answers NO_ERROR, everything else
// ERROR_CALL_NOT_IMPLEMENTED.
DWORD WINAPI control_handler(DWORD control, DWORD event_type, void* event_data, void* context) noexcept;

}  // namespace service::windows
