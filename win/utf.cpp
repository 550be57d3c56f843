/*
 * Converts between UTF-8 and UTF-16 with two system calls each way, one to measure and one to
 * fill. Strict flags make ill-formed input fail, which callers see as nullopt.
 */
#include "win/utf.h"

#include <windows.h>

#include <climits>

namespace win {

std::optional<std::wstring> utf8_to_wide(std::string_view text) {
    // The system call rejects a length of zero, so empty text is answered here.
    if (text.empty()) return std::wstring{};
    // The system call takes int lengths; a larger size would not survive the cast below.
    if (text.size() > INT_MAX) return std::nullopt;
    const int in_len = static_cast<int>(text.size());
    // Passing the length rather than -1 keeps embedded NULs and leaves no terminator in the count.
    const int out_len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in_len, nullptr, 0);
    if (out_len <= 0) return std::nullopt;
    std::wstring wide(static_cast<size_t>(out_len), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in_len, wide.data(), out_len) != out_len) {
        return std::nullopt;
    }
    return wide;
}

std::optional<std::string> wide_to_utf8(std::wstring_view text) {
    if (text.empty()) return std::string{};
    if (text.size() > INT_MAX) return std::nullopt;
    const int in_len = static_cast<int>(text.size());
    const int out_len =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), in_len, nullptr, 0, nullptr, nullptr);
    if (out_len <= 0) return std::nullopt;
    std::string narrow(static_cast<size_t>(out_len), '\0');
    // Any count other than the measured one is treated as failure, so no partly filled string is
    // returned.
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), in_len, narrow.data(), out_len, nullptr,
                            nullptr) != out_len) {
        return std::nullopt;
    }
    return narrow;
}

std::string utf8(std::wstring_view text) { return wide_to_utf8(text).value_or("?"); }

}  // namespace win
