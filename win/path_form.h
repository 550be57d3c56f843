#pragma once
// The forms of a Windows path as text: the \\?\ long-path form and back, a
// batch file's name. Pure functions of UTF-16 text (wchar_t), free of
// <windows.h>, so that they are tested natively too; win/path.h asks the
// system for the paths themselves.

#include <cstddef>
#include <string>
#include <string_view>

namespace win {

// CreateProcessW and the file system refuse longer names unless they are in
// the \\?\ form; 247 code units leaves room for the 8.3 name of a file in a
// directory of the limit's length (MAX_PATH - 12 - 1).
inline constexpr std::size_t LongPathThreshold = 247;

// `full_path` (as GetFullPathNameW gives it) in the long-path form when it is
// LongPathThreshold code units or longer: the prefix \\?\ before a drive
// path, and \\?\UNC\ in place of the two backslashes of a network path. A
// path already in the \\?\ or \\.\ namespace is kept as it is.
std::wstring long_path_form(std::wstring full_path);

// `final_path`, as GetFinalPathNameByHandleW gives it (always with the
// prefix \\?\), in the form of an ordinary full path: \\?\C:\x becomes C:\x
// and \\?\UNC\server\share becomes \\server\share. Any other path is kept
// as it is.
std::wstring without_long_path_prefix(std::wstring_view final_path);

// Whether the file is run by the command interpreter: its full path ends in
// ".bat" or ".cmd", in any letter case.
bool is_batch_file(std::wstring_view full_path);

}  // namespace win
