/*
 * Rewrites Windows paths between the ordinary and the long-path form and recognises batch files,
 * by comparing prefixes and suffixes of the text alone.
 */
#include "win/path_form.h"

#include "text/ascii.h"

namespace win {
namespace {

bool starts_with(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool ends_with_ignoring_case(std::wstring_view name, std::wstring_view suffix) {
    // The size test comes first: for a shorter name the subtraction would wrap and substr would
    // throw.
    return name.size() >= suffix.size() && text::ascii_iequals(name.substr(name.size() - suffix.size()), suffix);
}

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

std::wstring without_long_path_prefix(std::wstring_view final_path) {
    if (starts_with(final_path, L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(final_path.substr(8));
    if (starts_with(final_path, L"\\\\?\\") && final_path.size() >= 7 && is_drive_letter(final_path[4]) &&
        final_path[5] == L':' && final_path[6] == L'\\') {
        return std::wstring(final_path.substr(4));
    }
    return std::wstring(final_path);
}

std::wstring long_path_form(std::wstring full_path) {
    if (full_path.size() < LongPathThreshold) return full_path;
    // Must precede the test for two backslashes, which these prefixes also pass: \\?\C:\x would
    // become \\?\UNC\?\C:\x.
    if (starts_with(full_path, L"\\\\?\\") || starts_with(full_path, L"\\\\.\\")) return full_path;
    if (starts_with(full_path, L"\\\\")) return L"\\\\?\\UNC\\" + full_path.substr(2);
    return L"\\\\?\\" + full_path;
}

bool is_batch_file(std::wstring_view full_path) {
    return ends_with_ignoring_case(full_path, L".bat") || ends_with_ignoring_case(full_path, L".cmd");
}

}  // namespace win
