#include "win/path.h"

#include <algorithm>

namespace win {
namespace {

// Longer than any name: the system holds a name in at most 32767 code units.
constexpr std::size_t MaxTextSize = 65536;

// Calls `fill(buffer, size)` with a buffer grown until the text fits and
// returns that text. `fill` is a system call that returns the length it
// wrote (less than `size`), the size it needs (NUL included, `size` or more)
// when the buffer is too small, or 0 on failure, the thread's last error
// then telling why; `call` names it in the failure. A call that fails with
// ERROR_INSUFFICIENT_BUFFER instead of telling the size it needs
// (QueryFullProcessImageNameW) gets a buffer twice as large.
template <class Fill>
Result<std::wstring> grown_text(const char* call, Fill fill) {
    std::wstring text(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = fill(text.data(), static_cast<DWORD>(text.size()));
        if (length > 0 && length < text.size()) {
            text.resize(length);
            return text;
        }
        const DWORD error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        if (error != ERROR_INSUFFICIENT_BUFFER || text.size() >= MaxTextSize) return Failure{call, error};
        // Always larger, so that a call that answers its own size again
        // cannot keep the loop going.
        text.resize(std::min(MaxTextSize, std::max<std::size_t>(length, 2 * text.size())));
    }
}

}  // namespace

Result<std::wstring> full_path(const std::wstring& path) {
    return grown_text("GetFullPathNameW", [&path](wchar_t* buffer, DWORD size) {
        return GetFullPathNameW(path.c_str(), size, buffer, nullptr);
    });
}

bool is_drive_letter_path(std::wstring_view full_path) {
    constexpr std::wstring_view LongPathPrefix = L"\\\\?\\";
    const std::wstring_view rest = full_path.starts_with(LongPathPrefix) ? full_path.substr(4) : full_path;
    const bool letter = !rest.empty() && ((rest[0] >= L'A' && rest[0] <= L'Z') || (rest[0] >= L'a' && rest[0] <= L'z'));
    return letter && rest.size() >= 3 && rest[1] == L':' && rest[2] == L'\\';
}

Result<std::wstring> final_path_of(HANDLE file) {
    return grown_text("GetFinalPathNameByHandleW", [file](wchar_t* buffer, DWORD size) {
        return GetFinalPathNameByHandleW(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
}

Result<std::wstring> process_image_path(HANDLE process) {
    auto name = grown_text("QueryFullProcessImageNameW", [process](wchar_t* buffer, DWORD size) -> DWORD {
        DWORD length = size;
        return QueryFullProcessImageNameW(process, 0, buffer, &length) ? length : 0;
    });
    if (!name.ok()) return name;
    return long_path_form(std::move(name.value()));
}

Result<std::wstring> system_directory() {
    return grown_text("GetSystemDirectoryW",
                      [](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, static_cast<UINT>(size)); });
}

}  // namespace win
