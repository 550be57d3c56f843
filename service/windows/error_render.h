#pragma once
// The structured rendering of an operating-system failure: that a system call
// failed, its Win32 code, the code's general category and the system's
// message as an escaped string literal.

#include <windows.h>

#include <string>
#include <string_view>

namespace service::windows {

// The general category of a Win32 error code ("other" for codes that belong
// to none of the specific ones).
std::string_view error_category(DWORD code);

// `text` as a double-quoted literal with ", \ and control characters escaped.
std::string quoted_literal(std::string_view text);

std::string render_os_failure(DWORD code);

}  // namespace service::windows
