#pragma once
// UTF-8 <-> UTF-16 conversion for the wide-character system calls. Both
// directions refuse ill-formed input rather than substitute characters, and
// keep embedded NUL characters (the caller decides whether they are allowed).

#include <optional>
#include <string>
#include <string_view>

namespace win {

std::optional<std::wstring> utf8_to_wide(std::string_view text);
std::optional<std::string> wide_to_utf8(std::wstring_view text);

// `text` as UTF-8 for a message, or "?" when it is ill-formed (a name the
// system gave with a lone surrogate in it).
std::string utf8(std::wstring_view text);

}  // namespace win
