#pragma once
// Reports to the Windows event log, where an administrator reads what a
// program without a console (a service) had to say.

#include <windows.h>

#include <span>
#include <string_view>

namespace win {

// `text` (UTF-8) as the NUL-terminated UTF-16 insertion string of an event,
// in `buffer`: ill-formed bytes become U+FFFD and what does not fit is cut,
// so that a report is never lost for its bytes. Allocates nothing.
std::wstring_view event_text(std::string_view text, std::span<wchar_t> buffer) noexcept;

// Writes one error event of `source` to the Application log: message
// `event_id` of the source's message file, with `text` as its one insertion
// string. Allocates nothing, so that a fatal path can use it. Returns false
// when the event could not be written.
bool report_error_event(const wchar_t* source, DWORD event_id, std::string_view text) noexcept;

// The same for an event of any type (EVENTLOG_INFORMATION_TYPE,
// EVENTLOG_WARNING_TYPE, EVENTLOG_ERROR_TYPE).
bool report_event(const wchar_t* source, WORD type, DWORD event_id, std::string_view text) noexcept;

}  // namespace win
