#include "win/path.h"

namespace win {

Result<std::wstring> full_path(const std::wstring& path) {
    return grown_text("GetFullPathNameW", [&path](wchar_t* buffer, DWORD size) {
        return GetFullPathNameW(path.c_str(), size, buffer, nullptr);
    });
}

Result<std::wstring> final_path_of(HANDLE file) {
    return grown_text("GetFinalPathNameByHandleW", [file](wchar_t* buffer, DWORD size) {
        return GetFinalPathNameByHandleW(file, buffer, size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    });
}

Result<std::wstring> process_image_path(HANDLE process) {
    auto name = grown_text("QueryFullProcessImageNameW", [process](wchar_t* buffer, DWORD size) -> DWORD {
        DWORD length = size;
        if (QueryFullProcessImageNameW(process, 0, buffer, &length)) return length;
        // It tells no size it needs; a name is at most 32767 code units, so
        // doubling ends within a few rounds.
        return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? 2 * size : 0;
    });
    if (!name.ok()) return name;
    return long_path_form(std::move(name.value()));
}

Result<std::wstring> system_directory() {
    return grown_text("GetSystemDirectoryW",
                      [](wchar_t* buffer, DWORD size) { return GetSystemDirectoryW(buffer, static_cast<UINT>(size)); });
}

}  // namespace win
