#pragma once
// Texts for Win32 error codes, as the service shows them to clients and in
// its reports.

#include <windows.h>

#include <optional>
#include <string>

namespace win {

// The system's message for `code` (FormatMessageW, system table, inserts
// ignored, default language) without its trailing white space, or nothing
// when the system has no text for it.
std::optional<std::string> system_message(DWORD code);

// The system's message, or when it has none the fallback
// "OS Error <code> (FormatMessageW() returned error <e>)" or
// "OS Error <code> (FormatMessageW() returned invalid UTF-16)".
std::string system_message_or_fallback(DWORD code);

// "<message or fallback> (os error <code>)": how a failed system call is told
// to clients and in reports.
std::string system_error_text(DWORD code);

}  // namespace win
