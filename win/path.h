#pragma once
// Paths the system tells: a name's full path, a handle's final path, a
// process's image path, the system folder. Each is built on the one helper
// (in path.cpp) that grows a buffer until the system's text fits; the text
// forms of a path are in win/path_form.h.

#include "win/path_form.h"
#include "win/result.h"

#include <windows.h>

#include <string>

namespace win {

// GetFullPathNameW of `path`: relative to the current directory, with the
// last component's trailing dots and blanks dropped.
Result<std::wstring> full_path(const std::wstring& path);

// Whether `full_path` (as GetFullPathNameW gives it) names a file through a
// drive letter, X:\... or \\?\X:\... . A network path (\\server\share,
// \\?\UNC\...), \\?\GLOBALROOT\..., \\.\... and every other path of the
// device namespace does not.
bool is_drive_letter_path(std::wstring_view full_path);

// The final path of the file `file` is open on, every link resolved, in the
// \\?\ form that GetFinalPathNameByHandleW gives.
Result<std::wstring> final_path_of(HANDLE file);

// The full path of the image `process` runs (QueryFullProcessImageNameW),
// in the long-path form when it needs it.
Result<std::wstring> process_image_path(HANDLE process);

// The system folder (GetSystemDirectoryW), without a trailing backslash.
Result<std::wstring> system_directory();

}  // namespace win
