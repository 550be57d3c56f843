#pragma once
// Paths the system tells: a name's full path, a handle's final path, a
// process's image path, the system folder. Each is built on the one helper
// that grows a buffer until the system's text fits; the text forms of a path
// are in win/path_form.h.

#include "win/path_form.h"
#include "win/result.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace win {

// Calls `fill(buffer, size)` with a buffer grown until the text fits and
// returns that text. `fill` is a system call that returns the length it
// wrote (less than `size`), the size it needs (NUL included, `size` or more)
// when the buffer is too small, or 0 on failure, the thread's last error
// then telling why; `call` names it in the failure. A call that tells no
// size (QueryFullProcessImageNameW) returns a larger one to try.
template <class Fill>
Result<std::wstring> grown_text(const char* call, Fill fill) {
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
        if (length == 0) return failed_call(call);
        if (length < text.size()) {
            text.resize(length);
            return text;
        }
        // Always larger, so that a call that answers its own size again
        // cannot keep the loop going.
        text.resize(std::max<std::size_t>(length, text.size() + 1));
    }
}

// GetFullPathNameW of `path`: relative to the current directory, with the
// last component's trailing dots and blanks dropped.
Result<std::wstring> full_path(const std::wstring& path);

// The final path of the file `file` is open on, every link resolved, in the
// \\?\ form that GetFinalPathNameByHandleW gives.
Result<std::wstring> final_path_of(HANDLE file);

// The full path of the image `process` runs (QueryFullProcessImageNameW),
// in the long-path form when it needs it.
Result<std::wstring> process_image_path(HANDLE process);

// The system folder (GetSystemDirectoryW), without a trailing backslash.
Result<std::wstring> system_directory();

}  // namespace win
